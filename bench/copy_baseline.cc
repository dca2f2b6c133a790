// The least a delivery can do: copy each file of FROM to a temporary name in
// TO, rename it onto its name and delete the source. No flush, unless
// --fdatasync asks for one fdatasync of each copy before its rename.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  bool flush = argc == 4 && std::strcmp(argv[1], "--fdatasync") == 0;
  if (argc != 3 && !flush) {
    std::fprintf(stderr, "usage: copy_baseline [--fdatasync] FROM TO\n");
    return 1;
  }
  std::string from = argv[argc - 2], to = argv[argc - 1];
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
    if (flush && fdatasync(out) != 0) return 4;
    if (close(out) != 0 || n < 0) return 4;
    if (rename(temp.c_str(), (to + "/" + entry->d_name).c_str()) != 0) return 5;
    unlink(source.c_str());
  }
  closedir(dir);
  return 0;
}
