// Directory walk on POSIX: opendir/readdir.
#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "firmware/file_search.h"

bool CollectFiles(const char* directory, const char* mask, std::vector<std::string>* paths) {
  paths->clear();
  std::vector<std::string> stack{directory};
  while (!stack.empty()) {
    std::string current = std::move(stack.back());
    stack.pop_back();
    DIR* listing = opendir(current.c_str());
    if (listing == nullptr) return false;
    for (;;) {
      errno = 0;
      dirent* entry = readdir(listing);
      if (entry == nullptr) {
        if (errno != 0) {
          closedir(listing);
          return false;
        }
        break;
      }
      const char* name = entry->d_name;
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
      if (fnmatch(mask, name, 0) != 0) continue;
      std::string path = current + "/" + name;
      // lstat: a link to a directory is listed as a file, so a link loop
      // cannot make the walk endless.
      struct stat info;
      bool isDirectory = lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
      if (isDirectory) {
        stack.push_back(std::move(path));
      } else {
        paths->push_back(std::move(path));
      }
    }
    closedir(listing);
  }
  return true;
}
