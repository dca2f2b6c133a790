#include "convert/diagnostics.h"

#include "services/file_ops.h"

namespace loopbak {

void Diagnostics::add(std::string_view path, std::string_view what, int error) {
  push(path, what, errorText(error));
  ++kept_;
}

void Diagnostics::note(std::string_view path, std::string_view what, std::string_view reason) {
  push(path, what, reason);
}

void Diagnostics::push(std::string_view path, std::string_view what, std::string_view reason) {
  std::string line(path);
  line.append(": ").append(what).append(": ").append(reason);
  lines_.push_back(std::move(line));
}

}  // namespace loopbak
