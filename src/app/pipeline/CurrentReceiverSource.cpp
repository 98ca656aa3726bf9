/*
 * Keeps one process-wide CurrentReceiverSource pointer, which install stores and installed reads,
 * atomically, so any thread may read it.
 */
#include "app/pipeline/CurrentReceiverSource.h"

#include <atomic>

namespace orv {

namespace {
std::atomic<CurrentReceiverSource*> gSource{nullptr};
}  // namespace

CurrentReceiverSource* CurrentReceiverSource::installed() { return gSource.load(); }

void CurrentReceiverSource::install(CurrentReceiverSource* source) { gSource.store(source); }

}  // namespace orv
