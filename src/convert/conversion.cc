#include "convert/conversion.h"

namespace loopbak {

// Until the message pass lands, a pass leaves its file alone.
struct Conversion::State {
  std::vector<std::string> diagnostics;
};

Conversion::Conversion(const ConversionSettings&, Console&) : state_(new State) {}
Conversion::~Conversion() = default;
void Conversion::pass(const std::string&) {}
void Conversion::finish() {}
long long Conversion::processed() const { return 0; }
const std::vector<std::string>& Conversion::diagnostics() const { return state_->diagnostics; }

}  // namespace loopbak
