// Synchronous hops onto a serial queue that carry a failure back to the caller. The dispatch queue's sync
// must never be left by an exception (the queue would stay held), so the work's failure is caught on the
// queue and rethrown on the caller's side.
#pragma once

#include <Dispatch/Queue.hpp>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace brume::detail {

template <class F>
std::invoke_result_t<F&> hop(platform::dispatch::Queue& queue, F&& work) {
    using Result = std::invoke_result_t<F&>;
    std::exception_ptr failure;
    if constexpr (std::is_void_v<Result>) {
        queue.sync([&] {
            try {
                work();
            } catch (...) {
                failure = std::current_exception();
            }
        });
        if (failure) {
            std::rethrow_exception(failure);
        }
    } else {
        std::optional<Result> result;
        queue.sync([&] {
            try {
                result.emplace(work());
            } catch (...) {
                failure = std::current_exception();
            }
        });
        if (failure) {
            std::rethrow_exception(failure);
        }
        return std::move(*result);
    }
}

}  // namespace brume::detail
