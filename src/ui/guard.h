// The one guard between the window's handlers and Qt. A handler that fails (a locked or
// foreign table, a full disk) is logged and reported; its exception never goes on into
// Qt's event loop, which cannot carry it and would end the server with every call in
// progress. Every command, dialog and window handler runs behind it.
#pragma once

#include <concepts>
#include <functional>
#include <string>
#include <utility>

namespace kv {
class Prompter;
}

namespace kv::ui {

using GuardLog = std::function<void(const std::string&)>;

// Where failures are logged when a call names no log of its own (the program gives its
// message log); unset, standard error.
void setGuardLog(GuardLog log);

// Runs `handler`. An exception is logged as "[name] what" and shown as an error by
// `prompts` (the process prompter when null). False when the handler failed.
bool Guarded(const std::string& name, const std::function<void()>& handler, Prompter* prompts = nullptr,
             const GuardLog& log = {});

// A handler for connect() that runs behind the guard, with the arguments it takes.
template <class F>
class GuardedHandler {
public:
    GuardedHandler(const char* name, F f) : name_(name), f_(std::move(f)) {}
    template <class... A>
        requires std::invocable<F&, A...>
    void operator()(A&&... args) {
        Guarded(name_, [&] { std::invoke(f_, std::forward<A>(args)...); });
    }

private:
    const char* name_;
    F f_;
};

template <class F>
GuardedHandler<F> guard(const char* name, F f) {
    return GuardedHandler<F>(name, std::move(f));
}

// A member function of `object` as a guarded handler.
template <class O, class M>
auto guard(const char* name, O* object, M member) {
    return guard(name, std::bind_front(member, object));
}

}  // namespace kv::ui
