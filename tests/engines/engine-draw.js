// Draws a Tiled map, or a level of an LDtk project, in a game engine as a
// game would load it, in headless Chromium with WebGL, and writes the canvas's pixels as a PAM picture
// (RGB_ALPHA, straight alpha): the engine as a judge of tilecut's maps.
//
// Usage: node engine-draw.js [--engine=phaser|melonjs|excalibur] MAP OUT.pam [CHROMIUM]
//        node engine-draw.js --engine=melonjs|excalibur --times=T1,T2,... MAP OUT.pam [CHROMIUM]
//        node engine-draw.js --engine=ldtk --level=NAME PROJECT.ldtk OUT.pam [CHROMIUM]
//
// Phaser takes TMJ maps only; melonJS and Excalibur take TMJ and TMX; ldtk
// is Excalibur with its LDtk plugin, drawing the level NAME. With --times,
// the page steps the engine's own clock from the moment the level is in to
// each time T (ms, ascending) in turn, one frame a step, and draws the map
// there: OUT.pam holds the pictures one under the other, so that tile
// animations are seen at moments the test chooses, not at whatever time the
// browser took. A
// server on 127.0.0.1 (a free port) serves the engine's page (ENGINE-page.html),
// the engine's scripts from node_modules and the map's directory; the page
// posts the pixels back. No other address is reached. Exits 0 with the
// picture written, 1 with the reason on standard error (the engine's own
// warnings included).
'use strict';
const childProcess = require('child_process');
const fs = require('fs');
const http = require('http');
const os = require('os');
const path = require('path');

const args = process.argv.slice(2);
const engine = args[0] && args[0].startsWith('--engine=') ? args.shift().slice(9) : 'phaser';
const level = args[0] && args[0].startsWith('--level=') ? args.shift().slice(8) : null;
const timesGiven = args[0] && args[0].startsWith('--times=') ? args.shift().slice(8) : null;
const times = timesGiven === null ? [] : timesGiven.split(',').map(Number);
const timesRight = timesGiven === null ||
    (['melonjs', 'excalibur'].includes(engine) &&
     times.every((time, i) => Number.isFinite(time) && time > (i ? times[i - 1] : 0)));
const [mapFile, outFile, chromium = 'chromium'] = args;
// Each engine's scripts, by the address its page asks for them.
const modules = path.join(__dirname, 'node_modules');
const scripts = {
    phaser: { '/phaser.min.js': 'phaser/dist/phaser.min.js' },
    melonjs: { '/melonjs.js': 'melonjs/build/index.js' },
    excalibur: { '/excalibur.js': 'excalibur/build/dist/excalibur.min.js',
                 '/excalibur-tiled.js': '@excaliburjs/plugin-tiled/build/umd/excalibur-tiled.min.js' },
    ldtk: { '/excalibur.js': 'excalibur/build/dist/excalibur.min.js',
            '/excalibur-ldtk.js': '@excaliburjs/plugin-ldtk/build/umd/excalibur-ldtk.min.js' },
}[engine];
if (!mapFile || !outFile || !scripts || (engine === 'ldtk') !== (level !== null) || !timesRight) {
    process.stderr.write('usage: node engine-draw.js [--engine=phaser|melonjs|excalibur] MAP OUT.pam [CHROMIUM]\n' +
                         '       node engine-draw.js --engine=melonjs|excalibur --times=T1,T2,... MAP OUT.pam [CHROMIUM]\n' +
                         '       node engine-draw.js --engine=ldtk --level=NAME PROJECT.ldtk OUT.pam [CHROMIUM]\n');
    process.exit(1);
}
const mapDir = path.dirname(path.resolve(mapFile));
const page = path.join(__dirname, engine + '-page.html');
const name = { phaser: 'Phaser', melonjs: 'melonJS', excalibur: 'Excalibur', ldtk: 'Excalibur' }[engine];
const me = 'engine-draw';
// Chromium never loads the page slowly on a working machine; this is only
// the limit past which a hung browser is a failure rather than a hang.
const patience = 40000;

const types = { '.html': 'text/html', '.js': 'text/javascript', '.png': 'image/png',
                '.json': 'application/json', '.ldtk': 'application/json', '.tmj': 'application/json', '.tsj': 'application/json',
                '.tmx': 'application/xml', '.tsx': 'application/xml' };

// The file a request names, or null: the map's directory and nothing above it.
function fileFor(url) {
    const asked = decodeURIComponent(new URL(url, 'http://127.0.0.1').pathname);
    if (asked === '/' || asked === '/index.html')
        return page;
    if (asked === '/page-report.js')
        return path.join(__dirname, 'page-report.js');
    if (Object.prototype.hasOwnProperty.call(scripts, asked))
        return path.join(modules, scripts[asked]);
    if (!asked.startsWith('/map/'))
        return null;
    const file = path.resolve(mapDir, '.' + asked.slice(4));
    return file.startsWith(mapDir + path.sep) ? file : null;
}

let browser = null;
let profile = null;
let timer = null;
let finished = false;

function finish(status, message) {
    if (finished)
        return;
    finished = true;
    if (message)
        process.stderr.write(message + '\n');
    clearTimeout(timer);
    server.close();
    if (browser && browser.exitCode === null && browser.pid) {
        // The browser's own helpers (renderer, GPU) are in its process group.
        browser.once('exit', () => cleanUp(status));
        process.kill(-browser.pid, 'SIGKILL');
    } else {
        cleanUp(status);
    }
}

function cleanUp(status) {
    // A helper that is still going may write there as it ends; whoever made
    // TMPDIR takes away what is left.
    try {
        if (profile)
            fs.rmSync(profile, { recursive: true, force: true, maxRetries: 5, retryDelay: 20 });
    } catch (error) {
        // Left for TMPDIR's owner.
    }
    process.exit(status);
}

// The page's result: the pixels read back from WebGL, bottom row first and
// premultiplied as the canvas holds them, a picture for each time asked.
function takeResult(body) {
    let result;
    try {
        result = JSON.parse(body);
    } catch (error) {
        return finish(1, me + ': the page sent no result: ' + error);
    }
    const said = (result.messages || []).map((line) => '  ' + name + ' ' + line + '\n').join('');
    if (result.error)
        return finish(1, me + ': ' + result.error + '\n' + said);
    if (said)
        return finish(1, me + ': ' + name + ' complained while drawing ' + mapFile + ':\n' + said);
    const { width, height } = result;
    const count = Math.max(times.length, 1);
    const drawn = Buffer.from(result.rgba, 'base64');
    if (result.pictures !== count || drawn.length !== count * width * height * 4)
        return finish(1, me + ': the page sent ' + drawn.length + ' bytes in ' + result.pictures +
                         ' pictures for ' + count + ' of ' + width + ' x ' + height);
    const pixels = Buffer.alloc(drawn.length);
    for (let y = 0; y < count * height; y++) {
        const picture = Math.floor(y / height) * width * height * 4;
        for (let x = 0; x < width; x++) {
            const from = picture + ((height - 1 - y % height) * width + x) * 4, to = (y * width + x) * 4;
            const alpha = drawn[from + 3];
            for (let c = 0; c < 3; c++)
                pixels[to + c] = alpha === 0 ? 0 : Math.min(255, Math.round(drawn[from + c] * 255 / alpha));
            pixels[to + 3] = alpha;
        }
    }
    const header = `P7\nWIDTH ${width}\nHEIGHT ${count * height}\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n`;
    fs.writeFileSync(outFile, Buffer.concat([Buffer.from(header, 'ascii'), pixels]));
    finish(0);
}

const server = http.createServer((request, response) => {
    if (request.method === 'POST' && request.url === '/result') {
        const parts = [];
        request.on('data', (part) => parts.push(part));
        request.on('end', () => {
            response.end();
            takeResult(Buffer.concat(parts).toString('utf8'));
        });
        return;
    }
    const file = fileFor(request.url);
    fs.readFile(file || '', (error, bytes) => {
        if (!file || error) {
            response.writeHead(404);
            response.end();
            return;
        }
        response.writeHead(200, { 'Content-Type': types[path.extname(file)] || 'application/octet-stream',
                                  'Cache-Control': 'no-store' });
        response.end(bytes);
    });
});

for (const file of Object.values(scripts))
    if (!fs.existsSync(path.join(modules, file)))
        finish(1, me + ': ' + path.join(modules, file) + ' is missing: run npm ci in ' + __dirname);

server.listen(0, '127.0.0.1', () => {
    const url = `http://127.0.0.1:${server.address().port}/?map=${encodeURIComponent(path.basename(mapFile))}` +
                (level !== null ? '&level=' + encodeURIComponent(level) : '') +
                (times.length ? '&times=' + times.join(',') : '');
    profile = fs.mkdtempSync(path.join(os.tmpdir(), 'engine-draw-'));
    // WebGL on the CPU (SwiftShader), and nothing that reaches out: no
    // updates, no sync, no name lookups but the local server's address.
    browser = childProcess.spawn(chromium, [
        '--headless', '--no-sandbox', '--use-angle=swiftshader', '--enable-unsafe-swiftshader',
        '--ignore-gpu-blocklist', '--user-data-dir=' + profile, '--no-first-run',
        '--no-default-browser-check', '--autoplay-policy=no-user-gesture-required',
        '--disable-background-networking', '--disable-component-update',
        '--disable-sync', '--disable-extensions', '--disable-dev-shm-usage', '--mute-audio',
        '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1', '--window-size=800,600', url,
    ], { stdio: ['ignore', 'ignore', 'pipe'], detached: true });
    let browserSaid = '';
    browser.stderr.on('data', (part) => { browserSaid = (browserSaid + part).slice(-4000); });
    browser.on('error', (error) => finish(1, me + ': ' + chromium + ' did not start: ' + error.message));
    browser.on('exit', (code, signal) => {
        finish(1, `${me}: ${chromium} ended (${signal || code}) before the page drew the map:\n${browserSaid}`);
    });
    timer = setTimeout(() => {
        finish(1, `${me}: no picture from the page in ${patience / 1000} s:\n${browserSaid}`);
    }, patience);
});
