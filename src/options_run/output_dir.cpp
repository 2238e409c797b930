// The directory is made part by part, and the parts made are noted so that a run that writes
// nothing removes them; the sheets among its names are found from one listing, by inode.
#include "output_dir.h"

#include <dirent.h>
#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include "run_error.h"
#include "unfinished_files.h"

void make_output_directory(const std::string &dir)
{
    bool made = false;
    for (size_t slash = dir.find('/', 1); ; slash = dir.find('/', slash + 1)) {
        std::string part = dir.substr(0, slash);
        if (mkdir(part.c_str(), 0777) == 0) {
            // A run that fails before its first file leaves none of them.
            if (!made) {
                size_t above = part.find_last_not_of('/', part.find_last_of('/'));
                note_made_directories(dir.c_str(), part.find('/') == std::string::npos ? 0 :
                                                   above == std::string::npos ? 1 : above + 1);
            }
            made = true;
        } else if (errno != EEXIST) {
            options_fail("%s: %s", part.c_str(), strerror(errno));
        }
        if (slash == std::string::npos)
            break;
    }
    struct stat status;
    if (stat(dir.c_str(), &status) != 0)
        options_fail("%s: %s", dir.c_str(), strerror(errno));
    if (!S_ISDIR(status.st_mode))
        options_fail("%s: %s", dir.c_str(), strerror(ENOTDIR));
}

std::string output_path(const std::string &dir, const std::string &name)
{
    if (dir == ".")
        return name;
    return dir + (dir.back() == '/' ? "" : "/") + name;
}

std::string tile_path(const std::string &dir, long long number)
{
    return output_path(dir, std::to_string(number) + ".png");
}

std::vector<file_identity> identities_of(const std::vector<std::string> &paths)
{
    std::vector<file_identity> files;
    for (const std::string &path : paths) {
        struct stat status;
        if (stat(path.c_str(), &status) == 0)
            files.push_back({status.st_dev, status.st_ino});
    }
    return files;
}

// Replacing a sheet of the run would lose a picture not yet cut, or being
// cut, or (with maps, written last) one the user still has no copy of.
// The names are found without a look at each file: a hard link shares the
// sheet's inode, and only a symbolic link can lead elsewhere. The writers
// check again any name that is taken when a tile is written.
std::set<std::string> sheets_among_outputs(const std::string &dir,
                                           const std::vector<file_identity> &sheets)
{
    std::set<std::string> names;
    DIR *listing = opendir(dir.c_str());
    if (listing == NULL)
        options_fail("%s: %s", dir.c_str(), strerror(errno));
    // A listing cut short could leave out a sheet that a tile would replace.
    int reason = 0;
    for (;;) {
        errno = 0;
        struct dirent *entry = readdir(listing);
        if (entry == NULL) {
            reason = errno;
            break;
        }
        bool may_be = entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN;
        for (const file_identity &sheet_file : sheets)
            may_be = may_be || entry->d_ino == sheet_file.inode;
        if (may_be && is_one_of(output_path(dir, entry->d_name).c_str(), sheets))
            names.insert(output_path(dir, entry->d_name));
    }
    closedir(listing);
    if (reason != 0)
        options_fail("%s: %s", dir.c_str(), strerror(reason));
    return names;
}

void refuse_a_sheet(const std::string &path, const std::vector<file_identity> &sheets)
{
    if (is_one_of(path.c_str(), sheets))
        options_fail("%s: it is the picture being cut", path.c_str());
}
