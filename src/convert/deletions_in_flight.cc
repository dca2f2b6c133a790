#include "convert/deletions_in_flight.h"

#include <utility>

#include "convert/deletion_crew.h"

namespace loopbak {

DeletionCrew& DeletionsInFlight::crew() {
  if (!crew_) crew_.emplace();
  return *crew_;
}

std::vector<Deletion> DeletionsInFlight::deleteAllUnchanged(
    const std::vector<HeldSource*>& sources) {
  std::vector<Deletion> outcomes(sources.size());
  if (sources.empty()) return outcomes;
  std::function<void(size_t)> work = [&](size_t i) {
    outcomes[i] = sources[i]->deleteIfUnchanged();
  };
  if (sources.size() == 1) {
    work(0);
  } else {
    crew().run(sources.size(), work);
  }
  return outcomes;
}

DeletionsInFlight::~DeletionsInFlight() {
  if (onTheCrew_) crew().wait();
}

void DeletionsInFlight::start(Group& group) {
  group_.reserve(static_cast<size_t>(count(group, DeliveryState::kCommitted)));
  for (Delivery& d : group) {
    if (d.state != DeliveryState::kCommitted) continue;
    PendingMessage& m = d.message;
    group_.push_back({{std::move(m.source), std::move(m.attached), m.keepSource}});
  }
  release(group);
  sources_.clear();
  for (CommittedDelivery& d : group_) {
    if (deletes(d)) sources_.push_back(&d.message.source);
  }
  outcomes_.assign(sources_.size(), Deletion{});
  // One deletion is done when it is finished: a crew for it alone would
  // cost a small run more than it saves.
  if (sources_.size() < 2) return;
  unlinked_.store(0);
  work_ = [this](size_t i) { unlinkOrClose(i); };
  crew().start(sources_.size() + 1, work_);
  onTheCrew_ = true;
}

void DeletionsInFlight::unlinkOrClose(size_t i) {
  // The crew hands out its calls in order, so the first is always taken
  // before any other waits for it; with no crew, one thread makes them all in
  // that order.
  const size_t count = sources_.size();
  if (i == 0) {
    for (size_t j = 0; j < count; ++j) {
      outcomes_[j] = sources_[j]->unlinkIfUnchanged();
      unlinked_.store(static_cast<unsigned>(j + 1));
      // Woken a few at a time: every unlink woke each waiting thread.
      if (j % 8 == 7 || j + 1 == count) unlinked_.notify_all();
    }
    return;
  }
  const size_t j = i - 1;
  for (unsigned seen; (seen = unlinked_.load()) <= j;) unlinked_.wait(seen);
  sources_[j]->closeIfDeleted(outcomes_[j]);
}

CommittedGroup& DeletionsInFlight::finish() {
  if (std::exchange(onTheCrew_, false)) {
    crew().wait();
  } else if (sources_.size() == 1) {
    outcomes_[0] = sources_[0]->deleteIfUnchanged();
  }
  sources_.clear();
  return group_;
}

}  // namespace loopbak
