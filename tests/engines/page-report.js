// What every engine's page shares: the engine's warnings and errors are
// collected (any of them fails the draw), and the result, the canvas's
// pixels or why there are none, is posted to the server that served the
// page. A note the page's data-ignore attribute names is no fault.
'use strict';
const messages = [];
const ignoredNote = document.currentScript.dataset.ignore;
const report = (result) => {
    result.messages = messages;
    fetch('/result', { method: 'POST', body: JSON.stringify(result) });
};
// Engines say what they could not load with console.warn, then go on.
for (const level of ['warn', 'error']) {
    const original = console[level].bind(console);
    console[level] = (...words) => {
        if (!ignoredNote || !words.join(' ').includes(ignoredNote))
            messages.push(level + ': ' + words.map(String).join(' '));
        original(...words);
    };
}
window.addEventListener('error', (event) => {
    messages.push('error: ' + event.message);
    report({ error: 'the page failed: ' + event.message });
});
window.addEventListener('unhandledrejection', (event) => {
    report({ error: 'the page failed: ' + event.reason });
});

// The canvas's pixels, read from its WebGL context, as the server wants them.
const readPixels = (gl, width, height) => {
    const pixels = new Uint8Array(width * height * 4);
    gl.readPixels(0, 0, width, height, gl.RGBA, gl.UNSIGNED_BYTE, pixels);
    return pixels;
};
// Several pictures of one size (the map at each of the times it was asked
// for) go one after another.
const reportPictures = (pictures, width, height, renderer) => {
    let text = '';
    for (const pixels of pictures)
        for (let i = 0; i < pixels.length; i += 0x8000)
            text += String.fromCharCode.apply(null, pixels.subarray(i, i + 0x8000));
    report({ width: width, height: height, pictures: pictures.length, renderer: renderer, rgba: btoa(text) });
};
const reportPixels = (pixels, width, height, renderer) => reportPictures([pixels], width, height, renderer);
// The times (ms, ascending) the test asks for the map at, or none: then the
// engine draws it once, on its own clock.
const askedTimes = (new URLSearchParams(location.search).get('times') || '')
    .split(',').filter((time) => time !== '').map(Number);
