/*
 * tilecut-picture-format.js: adds "Picture cut by tilecut" to Tiled's File > Open (and to
 * `tiled --export-map`) for every picture type tilecut reads. Opening level.png runs tilecut on it
 * and gives the map of the picture over a tile set of its tiles, written into level.png.tiles/
 * beside the picture.
 *
 * The cut's settings (tile size, offset, empty space, flips, ...) come from level.png.tilecut, a
 * JSON file beside the picture, or from tilecut's own defaults. In the editor Tiled asks for them,
 * the file's answers or the last ones given first, and writes them back there; without a screen
 * nothing is asked. tilecut is the program $TILECUT names, or the one on the PATH.
 */

/* global tiled, File, FileInfo, TextFile, Process */

(function () {
    "use strict";

    // What SDL_image, and so tilecut, reads. Tiled picks a format by one extension, so each
    // gets a format of its own under the same name.
    var pictureTypes = ["png", "gif", "bmp", "jpg", "jpeg", "tga", "tif", "tiff", "pcx", "xpm",
                        "webp", "pnm", "ppm", "pgm", "pbm", "xcf", "lbm", "ico", "cur"];

    // The settings a picture's file may hold: tilecut's long options of the same names.
    var settingNames = ["tile-size", "margin", "spacing", "offset", "key", "alpha", "key-tolerance",
                        "tolerance", "flips", "rotations"];

    // What the editor asks, in order; an empty answer leaves the setting to tilecut's default,
    // but the tile size is needed, and an empty one cancels the open.
    var questions = [
        { name: "tile-size", label: "Tile size in pixels (W or WxH):", fallback: "32" },
        { name: "offset", label: "Where the grid starts (X,Y, or auto):", fallback: "0,0" },
        { name: "empty", label: "Empty space: a key colour (R,G,B or #RRGGBB), none, or alpha:",
          fallback: "127,255,127" },
        { name: "flips", label: "A tile mirrored is a repeat of it (yes or no):", fallback: "no" }
    ];

    // The file in a folder of tiles that says it is this extension's, for which picture, and
    // which files the last cut wrote there.
    var runMark = ".tilecut-run";

    function fail(message) {
        throw new Error(message);
    }

    function readSettings(settingsPath) {
        if (!File.exists(settingsPath))
            return {};
        var file = new TextFile(settingsPath, TextFile.ReadOnly);
        var text = file.readAll();
        file.close();
        var settings;
        try {
            settings = JSON.parse(text);
        } catch (error) {
            fail(settingsPath + ": not a JSON object: " + error.message);
        }
        if (typeof settings !== "object" || settings === null || Array.isArray(settings))
            fail(settingsPath + ": not a JSON object");
        for (var name in settings) {
            if (settingNames.indexOf(name) < 0)
                fail(settingsPath + ": \"" + name + "\" is not a setting (they are " +
                     settingNames.join(", ") + ")");
        }
        return settings;
    }

    function writeSettings(settingsPath, settings) {
        var file = new TextFile(settingsPath, TextFile.WriteOnly);
        file.write(JSON.stringify(settings, null, 2) + "\n");
        file.commit();
    }

    function answerFor(settings, name) {
        if (name === "empty")
            return settings.alpha === true ? "alpha" : settings.key;
        if (name === "flips")
            return settings.flips === undefined ? undefined : (settings.flips ? "yes" : "no");
        return settings[name] === undefined ? undefined : String(settings[name]);
    }

    function takeAnswer(settings, name, answer) {
        if (name === "empty") {
            delete settings.key;
            delete settings.alpha;
            if (answer.toLowerCase() === "alpha")
                settings.alpha = true;
            else if (answer !== "")
                settings.key = answer;
        } else if (name === "flips") {
            var yes = /^(y|yes|true|1)$/i.test(answer);
            if (!yes && !/^(|n|no|false|0)$/i.test(answer))
                fail("Mirrored repeats: answer yes or no, not \"" + answer + "\"");
            settings.flips = yes;
        } else if (answer === "") {
            delete settings[name];
        } else {
            settings[name] = answer;
        }
    }

    // Tiled asks nothing when there is no editor to ask in: --export-map, or Qt drawing nowhere.
    function canAsk() {
        var platform = new Process().getEnv("QT_QPA_PLATFORM");
        return tiled.mapEditor !== null && platform !== "offscreen" && platform !== "minimal";
    }

    function askSettings(picture, settings) {
        var title = "Picture cut by tilecut: " + FileInfo.fileName(picture);
        for (var i = 0; i < questions.length; i++) {
            var question = questions[i];
            var last = answerFor(settings, question.name);
            var answer = tiled.prompt(question.label, last === undefined ? question.fallback : last,
                                      title).trim();
            if (question.name === "tile-size" && answer === "")
                fail("Opening " + FileInfo.fileName(picture) + " was cancelled");
            takeAnswer(settings, question.name, answer);
        }
    }

    function cutArguments(settings) {
        var args = [];
        for (var i = 0; i < settingNames.length; i++) {
            var name = settingNames[i], value = settings[name];
            if (value === undefined || value === false)
                continue;
            args.push(value === true ? "--" + name : "--" + name + "=" + value);
        }
        return args;
    }

    function filesIn(folder) {
        return File.directoryEntries(folder, File.Files | File.Hidden, File.Name);
    }

    function emptyFolder(folder) {
        filesIn(folder).forEach(function (name) {
            File.remove(FileInfo.joinPaths(folder, name));
        });
    }

    // The earlier cut's files, or [] for a folder not yet there; a folder that is not an earlier
    // cut of this picture is never written into.
    function earlierCut(folder, pictureName) {
        if (!File.exists(folder))
            return [];
        var markPath = FileInfo.joinPaths(folder, runMark);
        var lines = [];
        if (File.exists(markPath)) {
            var file = new TextFile(markPath, TextFile.ReadOnly);
            lines = file.readAll().split("\n");
            file.close();
        }
        if (lines[0] !== "picture " + pictureName)
            fail(folder + " is there and is not tilecut's cut of " + pictureName +
                 ", so nothing is written into it");
        // Only names in the folder: the mark may have come with the picture, from anywhere.
        return lines.slice(1).filter(function (name) {
            return name !== "" && name !== "." && name !== ".." && name.indexOf("/") < 0;
        });
    }

    function markCut(folder, pictureName, written) {
        var file = new TextFile(FileInfo.joinPaths(folder, runMark), TextFile.WriteOnly);
        file.write("picture " + pictureName + "\n" + written.map(function (name) {
            return name + "\n";
        }).join(""));
        file.commit();
    }

    // tilecut's own message is the failure's; its pointer to --help is no use in Tiled, and a
    // usage error (status 2) comes from the settings.
    function runTilecut(program, args, settingsPath) {
        var process = new Process();
        var status = process.exec(program, args, false);
        var said = (process.readStdErr() + process.readStdOut()).split("\n").filter(function (line) {
            return line.trim() !== "" && line.indexOf("Try '") !== 0;
        }).join("\n");
        process.close();
        if (status === -1)
            fail("tilecut could not be started as \"" + program + "\": put it on the PATH, or " +
                 "set TILECUT to where it is");
        if (said === "")
            said = "tilecut failed (status " + status + ")";
        if (status === 2)
            fail(said + "\n(the settings are in " + settingsPath + ")");
        if (status !== 0)
            fail(said);
    }

    function readPicture(picture) {
        picture = FileInfo.cleanPath(picture);
        var pictureName = FileInfo.fileName(picture);
        var settingsPath = picture + ".tilecut";
        var folder = picture + ".tiles";

        var settings = readSettings(settingsPath);
        if (canAsk()) {
            askSettings(picture, settings);
            writeSettings(settingsPath, settings);
        }

        var earlier = earlierCut(folder, pictureName);

        // The cut goes into a folder of its own inside ours first, so that a cut that fails leaves
        // the earlier one as it was; only a cut that succeeds takes its place. That folder must be
        // ours: never a link that leads elsewhere, as the folder may have come from anywhere.
        var staging = FileInfo.joinPaths(folder, ".cutting");
        if (File.exists(staging)) {
            var own = FileInfo.joinPaths(FileInfo.canonicalPath(folder), ".cutting");
            if (FileInfo.canonicalPath(staging) !== own)
                fail(staging + " is not a folder of the cut's own, so nothing is written");
            emptyFolder(staging);
        }
        // Never a program the settings name: they come with the picture, from anywhere.
        var program = new Process().getEnv("TILECUT") || "tilecut";
        var args = ["--quiet", "--map=tmx", "--output=" + staging].concat(cutArguments(settings));
        try {
            runTilecut(program, args.concat(["--", picture]), settingsPath);
        } catch (failure) {
            if (File.exists(staging))
                emptyFolder(staging);
            throw failure;
        }
        var written = filesIn(staging);
        // Nothing of the earlier cut goes before it is known that the new one can take its place.
        written.forEach(function (name) {
            var to = FileInfo.joinPaths(folder, name);
            if (earlier.indexOf(name) < 0 && File.exists(to)) {
                emptyFolder(staging);
                fail("the cut could not be put in place: " + to + " is there, and is not the " +
                     "earlier cut's");
            }
        });
        // Until the moves are done the mark names both cuts' files, so that whatever is left of
        // either is the next open's to replace.
        markCut(folder, pictureName, earlier.concat(written.filter(function (name) {
            return earlier.indexOf(name) < 0;
        })));
        earlier.forEach(function (name) {
            var path = FileInfo.joinPaths(folder, name);
            if (File.exists(path))
                File.remove(path);
        });
        written.forEach(function (name) {
            var to = FileInfo.joinPaths(folder, name);
            if (!File.move(FileInfo.joinPaths(staging, name), to))
                fail("the cut could not be put in place as " + to);
        });
        markCut(folder, pictureName, written);
        var mapName = FileInfo.completeBaseName(pictureName) + ".tmx";
        if (written.indexOf(mapName) < 0)
            fail("tilecut wrote no map " + mapName + " in " + folder);
        return tiled.mapFormat("tmx").read(FileInfo.joinPaths(folder, mapName));
    }

    pictureTypes.forEach(function (type) {
        tiled.registerMapFormat("tilecut-" + type, {
            name: "Picture cut by tilecut",
            extension: type,
            read: readPicture
        });
    });
})();
