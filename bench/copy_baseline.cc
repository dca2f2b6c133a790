// The least a delivery can do: copy each file of FROM to a temporary name in
// TO, rename it onto its name and delete the source. No flush at all.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: copy_baseline FROM TO\n");
    return 1;
  }
  std::string from = argv[1], to = argv[2];
  DIR* dir = opendir(from.c_str());
  if (!dir) return 2;
  static char buffer[65536];
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::string source = from + "/" + entry->d_name;
    std::string temp = to + "/.tmp-" + entry->d_name;
    int in = open(source.c_str(), O_RDONLY);
    int out = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (in < 0 || out < 0) return 3;
    ssize_t n;
    while ((n = read(in, buffer, sizeof buffer)) > 0) {
      if (write(out, buffer, n) != n) return 4;
    }
    close(in);
    if (close(out) != 0 || n < 0) return 4;
    if (rename(temp.c_str(), (to + "/" + entry->d_name).c_str()) != 0) return 5;
    unlink(source.c_str());
  }
  closedir(dir);
  return 0;
}
