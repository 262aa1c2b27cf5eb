// The real desktop shell around a stand-in page and a small dispatcher, so that the window tests
// can check the bridge, the event queue, the scheme and the window operations without the back end.

#include "desktop_shell.hpp"

#include <vantrel/log.hpp>
#include <vantrel/result.hpp>

#include <boost/asio/post.hpp>

#include <glib.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

using namespace vantrel_gui;

namespace {

answer answer_of(const vantrel::result<void>& done) {
    return done ? answer::null() : answer::error(done.error());
}

std::string seq_payload(const std::string& emitter, int n) {
    return nlohmann::json{{"emitter", emitter}, {"n", n}}.dump();
}

bool dispatch(invoke_call call) {
    const auto& args = call.args;
    if (call.command == "echo") {
        // Answered from the runtime thread, as the back end's commands are.
        auto ex = call.app->executor();
        boost::asio::post(ex, [call = std::move(call)] { call.respond(answer::value(call.args.dump())); });
        return true;
    }
    if (call.command == "fail") {
        call.respond(answer::error(args.value("text", std::string("failed"))));
        return true;
    }
    if (call.command == "emit_raw") {
        // Answers null once emitted, else the text of the shell's refusal as the value.
        auto emitted = call.app->emit(args.at("name").get<std::string>(), args.at("payload").get<std::string>());
        call.respond(emitted ? answer::null() : answer::value(nlohmann::json(emitted.error()).dump()));
        return true;
    }
    if (call.command == "burst_main") {
        const int count = args.at("count").get<int>();
        for (int i = 0; i < count; ++i) call.app->emit("seq", seq_payload("main", i));
        call.respond(answer::null());
        return true;
    }
    if (call.command == "burst_threads") {
        // Several emitters at once: the runtime thread and plain threads, each with its own count.
        const int count = args.at("count").get<int>();
        const int threads = args.at("threads").get<int>();
        std::thread([call = std::move(call), count, threads] {
            std::vector<std::thread> emitters;
            for (int t = 0; t < threads; ++t) {
                emitters.emplace_back([&call, count, t] {
                    for (int i = 0; i < count; ++i) call.app->emit("seq", seq_payload("thread" + std::to_string(t), i));
                });
            }
            std::atomic<bool> runtime_done{false};
            boost::asio::post(call.app->executor(), [&] {
                for (int i = 0; i < count; ++i) call.app->emit("seq", seq_payload("runtime", i));
                runtime_done.store(true);
            });
            for (auto& e : emitters) e.join();
            while (!runtime_done.load()) std::this_thread::yield();
            call.respond(answer::null());
        }).detach();
        return true;
    }
    if (call.command == "set_title") {
        auto ex = call.app->executor();
        boost::asio::post(ex, [call = std::move(call)] {
            auto window = call.app->get_window(main_window_label);
            const vantrel::result<void> titled =
                window ? window->set_title(call.args.at("title").get<std::string>()) : vantrel::failure("no window");
            call.respond(answer_of(titled));
        });
        return true;
    }
    if (call.command == "set_always_on_top") {
        call.respond(answer_of(call.calling_window->set_always_on_top(args.at("enabled").get<bool>())));
        return true;
    }
    if (call.command == "log_glib") {
        // A record through GLib's own logging, as GTK and WebKit write them.
        const auto text = args.at("text").get<std::string>();
        g_log("Vemo-Probe", G_LOG_LEVEL_DEBUG, "dropped: %s", text.c_str());
        g_log("Vemo-Probe", G_LOG_LEVEL_WARNING, "%s", text.c_str());
        call.respond(answer::null());
        return true;
    }
    if (call.command == "close_window") {
        call.respond(answer_of(call.calling_window->close()));
        return true;
    }
    return false;
}

}  // namespace

int main() {
    if (!vantrel::log::install(vantrel::log::colour_from_environment())) return 101;
    vantrel_gui::shell::install_platform_log_bridge();
    auto ctx = vantrel_gui::shell::generate_context();
    if (!ctx) {
        std::fprintf(stderr, "%s\n", ctx.error().c_str());
        return 101;
    }
    vantrel::log::info(vantrel::log::gui_target, "shell probe starting");
    vantrel_gui::shell::run(
        vantrel_gui::shell::builder{
            [](const app_handle& app) { app->manage(std::make_shared<int>(7)); },
            dispatch,
        },
        *ctx);
}
