#pragma once
// The back end's view of the desktop shell: the application handle through which it emits events
// to the page, finds the main window and reaches the managed state, the window operations, and the
// shape of one command call from the page. The GTK and WebKitGTK shell implements it (shell/), and
// tests drive the back end through a recording double. Nothing here knows of GTK.

#include <vantrel/result.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>

namespace vantrel_gui {

// One native window of the shell. Every operation may be called from any thread and returns at
// once; the shell carries it out on its own thread. Each answers done, or the readable text of why
// the shell refused it.
class window {
public:
    virtual ~window() = default;
    virtual std::string label() const = 0;
    virtual vantrel::result<void> set_title(std::string title) = 0;
    virtual vantrel::result<void> set_always_on_top(bool on_top) = 0;
    // A close request, the same as the user closing the window.
    virtual vantrel::result<void> close() = 0;
};

using window_ptr = std::shared_ptr<window>;

// What one event changes on the page, as the emitter that knows the page tells the shell. The parts
// of the page are numbered by the emitters, one bit each; the shell only compares them. It drops
// an event whose every part newer events have set again, since it can change nothing the page ends
// up showing, and it gives the events it still holds again to a page that replaces one whose
// process ended. An event that sets no part reaches the page once, in order, and is not given
// again.
struct page_effect {
    // The parts the event sets whole, replacing what any older event showed there.
    std::uint32_t sets = 0;
    // The parts to which it adds one row, of parts that show their newest `rows` rows only.
    std::uint32_t adds_row_to = 0;
    std::uint32_t rows = 0;
    // Reaches the page even when newer events follow at once: a change the user must see happen.
    bool every_one = false;
};

// The application: event emission, window lookup, the async runtime and the managed state.
// Thread-safe: every member may be called from any thread.
class application {
public:
    virtual ~application() = default;

    // Writes nothing itself: `payload_json` is the record already encoded. Delivers the event to
    // the page in the order this caller emitted, and returns at once.
    virtual vantrel::result<void> emit(std::string_view event, std::string payload_json, const page_effect& effect) = 0;

    // An event that sets no part of the page the shell knows of.
    vantrel::result<void> emit(std::string_view event, std::string payload_json) {
        return emit(event, std::move(payload_json), page_effect{});
    }

    // The window with this label, or none.
    virtual window_ptr get_window(std::string_view label) = 0;

    // The executor of the one runtime thread on which every command and task runs.
    virtual boost::asio::any_io_executor executor() = 0;

    // Managed state, keyed by type. The first registration of a type is kept and later ones are
    // ignored (the result says whether this one was kept).
    template <class T>
    bool manage(std::shared_ptr<T> value) {
        std::lock_guard lock(state_mutex_);
        return managed_.try_emplace(std::type_index(typeid(T)), std::move(value)).second;
    }

    template <class T>
    std::shared_ptr<T> state() const {
        std::lock_guard lock(state_mutex_);
        auto it = managed_.find(std::type_index(typeid(T)));
        if (it == managed_.end()) return nullptr;
        return std::static_pointer_cast<T>(it->second);
    }

private:
    mutable std::mutex state_mutex_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> managed_;
};

// A copy of the application handle shares the one application.
using app_handle = std::shared_ptr<application>;

// The answer to one command call: the value as JSON text, or an error text that rejects the page's
// promise.
struct answer {
    bool ok = true;
    std::string text;  // JSON of the value when ok, else the error text

    static answer value(std::string json) { return {true, std::move(json)}; }
    static answer null() { return {true, "null"}; }
    static answer error(std::string message) { return {false, std::move(message)}; }
};

// One call of the page, as the shell hands it to the dispatcher.
struct invoke_call {
    std::string command;
    nlohmann::json args = nlohmann::json::object();  // the page's argument object
    app_handle app;
    window_ptr calling_window;
    // One-shot: settles the page's promise. Callable from any thread.
    std::function<void(answer)> respond;
};

// The label of the program's one window.
inline constexpr std::string_view main_window_label = "main";

// The shell's own rejection of a command name the dispatcher does not know.
inline std::string command_not_found_text(std::string_view command) {
    return "command " + std::string(command) + " not found";
}

}  // namespace vantrel_gui
