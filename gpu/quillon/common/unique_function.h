#pragma once

#include <concepts>
#include <memory>
#include <type_traits>
#include <utility>

namespace Common {

/// An owning, move-only callable: like std::function, but it accepts callables that cannot be
/// copied (closures that own a buffer, another UniqueFunction, a promise). The first template
/// argument is the result type, the rest are the argument types:
///     Common::UniqueFunction<void> op = [data = std::move(data)] { ... };
///     Common::UniqueFunction<void, SubmitInfo&> hook = ...;
template <typename Result, typename... Args>
class UniqueFunction {
    struct CallableBase {
        virtual ~CallableBase() = default;
        virtual Result Call(Args&&... args) = 0;
    };

    template <typename F>
    struct Callable final : CallableBase {
        explicit Callable(F&& f_) : f{std::move(f_)} {}
        Result Call(Args&&... args) override {
            return f(std::forward<Args>(args)...);
        }
        F f;
    };

public:
    UniqueFunction() = default;
    UniqueFunction(std::nullptr_t) {}

    template <typename F>
    requires(!std::same_as<std::remove_cvref_t<F>, UniqueFunction> &&
             !std::same_as<std::remove_cvref_t<F>, std::nullptr_t> &&
             std::is_invocable_r_v<Result, std::remove_cvref_t<F>&, Args...>) UniqueFunction(F&& f)
        : callable{std::make_unique<Callable<std::remove_cvref_t<F>>>(
              std::remove_cvref_t<F>(std::forward<F>(f)))} {}

    UniqueFunction(UniqueFunction&&) noexcept = default;
    UniqueFunction& operator=(UniqueFunction&&) noexcept = default;
    UniqueFunction(const UniqueFunction&) = delete;
    UniqueFunction& operator=(const UniqueFunction&) = delete;

    /// Calls the held callable; calling an empty UniqueFunction is undefined.
    Result operator()(Args... args) const {
        return callable->Call(std::forward<Args>(args)...);
    }

    explicit operator bool() const noexcept {
        return callable != nullptr;
    }

    /// Destroys the held callable now.
    void Reset() noexcept {
        callable.reset();
    }

private:
    std::unique_ptr<CallableBase> callable;
};

} // namespace Common
