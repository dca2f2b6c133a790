/*
 * Hands the test's timer, signals, streams and log sink to `runLoopbak` as its host, so that a
 * test steers and observes a run through these fields.
 */
#include "support/in_process_run.h"

#include "driver/run.h"
#include "support/recording_renderer.h"

namespace loopbak::testing {

int InProcessRun::run(const std::vector<std::string>& args) {
  std::vector<std::string> words = args;
  words.insert(words.begin(), "loopbak");
  RunHost host;
  host.makeRenderer = makeRenderer ? makeRenderer : [] {
    return std::unique_ptr<Renderer>(new RecordingRenderer());
  };
  host.ticks = &ticks;
  host.stopSignal = [this] { return stop ? stop() : 0; };
  host.out = &out;
  host.err = &err;
  host.log = [this](LogLevel level, std::string_view line) {
    // The line is copied, since `logged` outlives the call that passed the view.
    logged.emplace_back(level, std::string(line));
  };
  host.groupSize = groupSize;
  host.now = now;
  return runLoopbak(words, host);
}

}  // namespace loopbak::testing
