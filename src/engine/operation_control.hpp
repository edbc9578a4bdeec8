#pragma once

#include <functional>

#include "engine/cancel.hpp"
#include "engine/progress.hpp"

namespace korvu::engine {

// What an operation is handed by its caller, the same way everywhere (by const reference): whether to stop,
// and where its progress goes. An empty member means that nobody cancels, or that nobody watches.
//
// Whether asking consumes the request is decided here, by the check the caller builds, never by the
// operation: observing() leaves the shared flag set, for operations whose steps ask again at later places
// and must all see the same request (the image engine); consuming() reads and clears it, so that one
// request stops exactly one operation and the next starts afresh (the disk engine, see disk_cancel_check).
// With a consuming check a second question after a "yes" answers "no": an operation acts on the first
// "yes" it gets and does not ask again to confirm.
struct OperationControl {
    std::function<bool()> cancel_requested;
    ProgressCallback progress;

    static std::function<bool()> observing(const CancelFlag& flag) {
        return [flag] { return flag.is_set(); };
    }
    static std::function<bool()> consuming(const CancelFlag& flag) {
        return [flag] { return flag.take(); };
    }

    bool cancelled() const { return cancel_requested && cancel_requested(); }
    void report(const ProgressEvent& event) const {
        if (progress) progress(event);
    }
};

}  // namespace korvu::engine
