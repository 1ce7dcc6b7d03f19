// A success-or-failure value for operations whose refusals are ordinary outcomes rather than
// exceptions (validation, state transitions). Result<void, E> carries no success payload.
#pragma once

#include <optional>
#include <utility>
#include <variant>

namespace brume {

template <typename T, typename E>
class Result {
public:
    static Result success(T value) { return Result{std::in_place_index<0>, std::move(value)}; }
    static Result failure(E error) { return Result{std::in_place_index<1>, std::move(error)}; }

    bool isSuccess() const noexcept { return storage_.index() == 0; }
    bool isFailure() const noexcept { return storage_.index() == 1; }
    explicit operator bool() const noexcept { return isSuccess(); }

    // Asking a failure for its value (or a success for its error) is a programming error and throws
    // std::bad_variant_access.
    const T& value() const { return std::get<0>(storage_); }
    const E& error() const { return std::get<1>(storage_); }

    bool operator==(const Result&) const = default;

private:
    template <std::size_t Index, typename V>
    Result(std::in_place_index_t<Index> index, V&& payload) : storage_(index, std::forward<V>(payload)) {}

    std::variant<T, E> storage_;
};

template <typename E>
class Result<void, E> {
public:
    static Result success() { return Result{}; }
    static Result failure(E error) { return Result{std::move(error)}; }

    bool isSuccess() const noexcept { return !error_.has_value(); }
    bool isFailure() const noexcept { return error_.has_value(); }
    explicit operator bool() const noexcept { return isSuccess(); }

    // Throws std::bad_optional_access on a success.
    const E& error() const { return error_.value(); }

    bool operator==(const Result&) const = default;

private:
    Result() = default;
    explicit Result(E error) : error_(std::move(error)) {}

    std::optional<E> error_;
};

}  // namespace brume
