// Judges an LDtk project as LDtk's own JSON schema for file format 1.5.3
// does (ldtk-1.5.3.schema.json, from the LDtk project under the MIT licence in
// ldtk-1.5.3.schema.LICENSE), with Ajv, and checks what the schema cannot:
// every iid a UUID and unique, every uid 1 or more and unique among the
// tile sets, layers and levels, nextUid past them all, and each layer naming
// a layer and a tile set the project defines.
//
// Usage: node ldtk-check.js PROJECT.ldtk
// Exits 0 when it holds, 1 with each fault on standard error.
'use strict';
const fs = require('fs');
const path = require('path');
const Ajv = require('ajv');

const [projectFile] = process.argv.slice(2);
if (!projectFile) {
    process.stderr.write('usage: node ldtk-check.js PROJECT.ldtk\n');
    process.exit(1);
}
const schema = JSON.parse(fs.readFileSync(path.join(__dirname, 'ldtk-1.5.3.schema.json'), 'utf8'));
// Ajv knows draft-07 by its http address; the schema names it by https.
delete schema.$schema;
const faults = [];
let project;
try {
    project = JSON.parse(fs.readFileSync(projectFile, 'utf8'));
} catch (error) {
    process.stderr.write(`ldtk-check: ${projectFile}: ${error.message}\n`);
    process.exit(1);
}
// The schema carries its title and version beside its keywords.
const ajv = new Ajv({ strict: false, allErrors: true });
const validate = ajv.compile(schema);
if (!validate(project))
    for (const error of validate.errors)
        faults.push(`schema: ${error.instancePath || '/'} ${error.message}` +
                    (error.params && error.params.missingProperty ? '' : ' ' + JSON.stringify(error.params)));

const uuid = /^[0-9a-f]{8}-[0-9a-f]{4}-[1-5][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
const iids = new Set();
const seeIid = (iid, where) => {
    if (typeof iid !== 'string' || !uuid.test(iid))
        faults.push(`${where}: iid ${JSON.stringify(iid)} is not a UUID`);
    else if (iids.has(iid))
        faults.push(`${where}: iid ${iid} is not unique`);
    iids.add(iid);
};
const uids = new Set();
const seeUid = (uid, where) => {
    if (!Number.isInteger(uid) || uid < 1)
        faults.push(`${where}: uid ${uid} is less than 1`);
    else if (uids.has(uid))
        faults.push(`${where}: uid ${uid} is not unique`);
    uids.add(uid);
};
const defs = project.defs || {};
const tileSets = new Map((defs.tilesets || []).map((t) => [t.uid, t]));
const layerDefs = new Map((defs.layers || []).map((l) => [l.uid, l]));
seeIid(project.iid, 'project');
(defs.tilesets || []).forEach((t) => seeUid(t.uid, `tile set ${t.identifier}`));
(defs.layers || []).forEach((l) => {
    seeUid(l.uid, `layer ${l.identifier}`);
    if (!tileSets.has(l.tilesetDefUid))
        faults.push(`layer ${l.identifier}: tile set ${l.tilesetDefUid} is not defined`);
});
const levelNames = new Set();
for (const level of project.levels || []) {
    seeIid(level.iid, `level ${level.identifier}`);
    seeUid(level.uid, `level ${level.identifier}`);
    if (levelNames.has(level.identifier))
        faults.push(`level ${level.identifier}: the identifier is not unique`);
    levelNames.add(level.identifier);
    for (const layer of level.layerInstances || []) {
        const where = `level ${level.identifier}, layer ${layer.__identifier}`;
        seeIid(layer.iid, where);
        if (layer.levelId !== level.uid)
            faults.push(`${where}: levelId ${layer.levelId} is not the level's uid ${level.uid}`);
        const def = layerDefs.get(layer.layerDefUid);
        if (!def)
            faults.push(`${where}: layer ${layer.layerDefUid} is not defined`);
        else if (def.identifier !== layer.__identifier || def.tilesetDefUid !== layer.__tilesetDefUid)
            faults.push(`${where}: its identifier or tile set is not its layer's`);
        const set = tileSets.get(layer.__tilesetDefUid);
        if (!set || set.relPath !== layer.__tilesetRelPath)
            faults.push(`${where}: tile set ${layer.__tilesetDefUid} is not one the project defines`);
    }
}
for (const uid of uids)
    if (!(project.nextUid > uid))
        faults.push(`nextUid ${project.nextUid} is not past uid ${uid}`);
if (faults.length) {
    process.stderr.write(faults.map((f) => `ldtk-check: ${projectFile}: ${f}\n`).join(''));
    process.exit(1);
}
