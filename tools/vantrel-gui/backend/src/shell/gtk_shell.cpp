// The desktop shell on GTK 3 and WebKitGTK 4.1: one window holding one web view that shows the
// embedded page from the program's own scheme, the script bridge between the page and the
// dispatcher, the event queue into the page, and the window operations.
//
// Threads: every GTK and WebKit object is touched on the main (GTK) thread only. Other threads
// reach it through on_gtk_thread(); what they may read directly (the window being alive, the
// event queue) is atomic or locked.

#include "assets.hpp"
#include "bridge.hpp"
#include "desktop_shell.hpp"
#include "event_queue.hpp"

#include <vantrel/async/runtime.hpp>
#include <vantrel/log.hpp>
#include <vantrel/result.hpp>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace vantrel_gui::shell {

namespace {

using task_fn = std::function<void()>;

// Runs `fn` on the GTK thread at its next idle moment. Callable from any thread; once the event
// loop has ended the callback never runs and is simply never freed, which is harmless because the
// process is ending.
void on_gtk_thread(task_fn fn) {
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<task_fn*>(data))();
            return G_SOURCE_REMOVE;
        },
        new task_fn(std::move(fn)), [](gpointer data) { delete static_cast<task_fn*>(data); });
}

// What the window, the application and the GTK callbacks share. The pointers are GTK-thread only
// and cleared when the window is destroyed, so that late callbacks find nothing to touch.
struct shell_core {
    const context* ctx = nullptr;
    bool automation = false;

    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    GtkStack* stack = nullptr;  // shows the view, or the message while no page can be shown
    GtkLabel* message = nullptr;
    std::string start_uri;
    JSCContext* reply_context = nullptr;
    int deliveries_in_flight = 0;
    // The page's listeners are in place. Until then emitted events wait in the queue.
    bool page_ready = false;
    // Counts the pages whose web process ended, so that a delivery to an ended page does not count
    // against the next one.
    unsigned page_generation = 0;
    // Web processes that ended in a row, and when the page last became ready (monotonic µs).
    int page_deaths = 0;
    gint64 page_ready_at = 0;
    // The page kept dying: no page any more, and what is emitted is dropped.
    bool page_given_up = false;

    std::atomic<bool> window_alive{false};
    event_queue events;
};

using core_ptr = std::shared_ptr<shell_core>;

constexpr std::string_view window_closed_text = "the window is closed";

class gtk_window final : public window {
public:
    gtk_window(core_ptr core, std::string label) : core_(std::move(core)), label_(std::move(label)) {}

    std::string label() const override { return label_; }

    vantrel::result<void> set_title(std::string title) override {
        return on_window([title = std::move(title)](GtkWindow* w) { gtk_window_set_title(w, title.c_str()); });
    }

    vantrel::result<void> set_always_on_top(bool on_top) override {
        return on_window([on_top](GtkWindow* w) { gtk_window_set_keep_above(w, on_top); });
    }

    vantrel::result<void> close() override {
        return on_window([](GtkWindow* w) { gtk_window_close(w); });
    }

private:
    vantrel::result<void> on_window(std::function<void(GtkWindow*)> op) {
        if (!core_->window_alive.load()) return vantrel::failure(std::string(window_closed_text));
        on_gtk_thread([core = core_, op = std::move(op)] {
            if (core->window != nullptr) op(GTK_WINDOW(core->window));
        });
        return {};
    }

    core_ptr core_;
    std::string label_;
};

void deliver_queued_events(const core_ptr& core);

class gtk_application final : public application {
public:
    gtk_application(core_ptr core, window_ptr main_window)
        : core_(std::move(core)), main_window_(std::move(main_window)) {
        runtime_.start();
    }

    using application::emit;
    vantrel::result<void> emit(std::string_view event, std::string payload_json, const page_effect& effect) override {
        if (!valid_event_name(event)) {
            return vantrel::failure("event names may hold only letters, digits, '-', '/', ':' and '_'");
        }
        // The payload goes into the page as script: only valid JSON may pass.
        if (!valid_payload(payload_json)) return vantrel::failure("the event payload is not valid JSON");
        if (core_->events.push(queued_event{std::string(event), std::move(payload_json)}, effect)) {
            on_gtk_thread([core = core_] { deliver_queued_events(core); });
        }
        return {};
    }

    window_ptr get_window(std::string_view label) override {
        if (label != main_window_->label() || !core_->window_alive.load()) return nullptr;
        return main_window_;
    }

    boost::asio::any_io_executor executor() override { return runtime_.get_executor(); }

private:
    core_ptr core_;
    window_ptr main_window_;
    vantrel::async::runtime runtime_;
};

// Sends the queued events to the page in script calls of one batch each, oldest first, with at
// most two calls in flight: the web process runs one batch while the next is built and sent, and
// whatever piles up meanwhile goes out together in a later call. The web process runs the calls in
// the order they were made. Each finished call pumps again until the queue is found empty.
constexpr int max_deliveries_in_flight = 2;

struct delivery {
    core_ptr core;
    unsigned page_generation;
};

void deliver_queued_events(const core_ptr& core) {
    const bool no_page = core->view == nullptr || core->page_given_up;
    // Not taking leaves the queue armed: the page's ready message pumps it.
    if (!core->page_ready && !no_page) return;
    while (core->deliveries_in_flight < max_deliveries_in_flight) {
        auto batch = core->events.take_batch();
        if (batch.empty()) return;
        if (no_page) continue;  // nobody will ever listen: drop what was emitted
        const std::string script = delivery_script(batch);
        ++core->deliveries_in_flight;
        g_object_ref(core->view);
        webkit_web_view_evaluate_javascript(
            core->view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<delivery> done(static_cast<delivery*>(data));
                GError* error = nullptr;
                JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
                // A failed delivery (a page mid-navigation) loses its events with the page.
                if (value != nullptr) g_object_unref(value);
                if (error != nullptr) g_error_free(error);
                g_object_unref(source);
                const core_ptr& core = done->core;
                if (done->page_generation != core->page_generation) return;  // its page has ended
                --core->deliveries_in_flight;
                deliver_queued_events(core);
            },
            new delivery{core, core->page_generation});
    }
}

// The reply to one page call, owned until it is answered or dropped. Both happen on the GTK
// thread: the holder's last owner may be any thread, so a reply never answered is released there.
struct reply_holder {
    WebKitScriptMessageReply* reply = nullptr;

    explicit reply_holder(WebKitScriptMessageReply* r) : reply(r) {}
    reply_holder(const reply_holder&) = delete;
    reply_holder& operator=(const reply_holder&) = delete;

    ~reply_holder() {
        if (reply == nullptr) return;
        on_gtk_thread([r = std::exchange(reply, nullptr)] { webkit_script_message_reply_unref(r); });
    }
};

void settle(const core_ptr& core, WebKitScriptMessageReply* reply, const answer& a) {
    // After the window has gone there is no page to tell: the reply is only released.
    if (core->view != nullptr) {
        if (a.ok) {
            // The message's own script context does not outlive its signal, so replies are made
            // in one context of the shell's.
            if (core->reply_context == nullptr) core->reply_context = jsc_context_new();
            JSCValue* value = jsc_value_new_string(core->reply_context, a.text.c_str());
            webkit_script_message_reply_return_value(reply, value);
            g_object_unref(value);
        } else {
            webkit_script_message_reply_return_error_message(reply, a.text.c_str());
        }
    }
    webkit_script_message_reply_unref(reply);
}

struct callbacks {
    core_ptr core;
    app_handle app;
    window_ptr main_window;
    std::function<bool(invoke_call)> invoke_handler;
};

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer data) {
    auto* cb = static_cast<callbacks*>(data);
    if (!jsc_value_is_string(message)) {
        webkit_script_message_reply_return_error_message(reply, "malformed command call");
        return TRUE;
    }
    char* text = jsc_value_to_string(message);
    auto parsed = parse_page_call(text);
    g_free(text);
    if (!parsed) {
        webkit_script_message_reply_return_error_message(reply, parsed.error().c_str());
        return TRUE;
    }
    auto& call_in = *parsed;

    auto holder = std::make_shared<reply_holder>(webkit_script_message_reply_ref(reply));
    auto answered = std::make_shared<std::atomic<bool>>(false);
    invoke_call call;
    call.command = call_in.command;
    call.args = std::move(call_in.args);
    call.app = cb->app;
    call.calling_window = cb->main_window;
    call.respond = [core = cb->core, holder, answered](answer a) {
        if (answered->exchange(true)) return;
        on_gtk_thread([core, holder, a = std::move(a)] { settle(core, std::exchange(holder->reply, nullptr), a); });
    };
    auto respond = call.respond;
    const std::string command = call.command;
    bool handled = false;
    try {
        handled = cb->invoke_handler(std::move(call));
    } catch (const std::exception& e) {
        respond(answer::error(e.what()));
        return TRUE;
    }
    if (!handled) respond(answer::error(command_not_found_text(command)));
    return TRUE;
}

// The page's bridge says its listeners are in place: deliver what waited for them.
void on_page_ready(WebKitUserContentManager*, JSCValue*, gpointer data) {
    const auto& core = static_cast<callbacks*>(data)->core;
    if (core->page_ready) return;
    core->page_ready = true;
    core->page_ready_at = g_get_monotonic_time();
    deliver_queued_events(core);
}

// A page that ran this long before its process ended starts the count of reloads afresh.
constexpr gint64 page_stable_us = 60 * G_USEC_PER_SEC;
// Reloads in a row before the window gives up on the page; each waits twice as long as the one
// before, from 1 s on.
constexpr int max_page_reloads = 3;

void show_message(shell_core* core, const std::string& text) {
    gtk_label_set_text(core->message, text.c_str());
    gtk_stack_set_visible_child(core->stack, GTK_WIDGET(core->message));
}

const char* termination_reason(WebKitWebProcessTerminationReason reason) {
    switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
        return "it crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
        return "it exceeded its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
        return "it was ended on request";
    }
    return "for an unknown reason";
}

// The page's web process has ended (killed, or a crash in the renderer): its frame would stay in
// the window for good, looking live. A page loaded again rebuilds itself from get_state and from
// what the event queue still holds of the events the old one had shown, the batches it never ran
// included.
void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* core = static_cast<shell_core*>(data);
    if (core->view == nullptr) return;  // the window is going
    core->page_ready = false;
    ++core->page_generation;
    core->deliveries_in_flight = 0;
    core->events.replay();

    const gint64 now = g_get_monotonic_time();
    if (core->page_ready_at != 0 && now - core->page_ready_at >= page_stable_us) core->page_deaths = 0;
    core->page_ready_at = 0;
    ++core->page_deaths;
    const char* why = termination_reason(reason);

    if (core->page_deaths > max_page_reloads) {
        vantrel::log::warn(vantrel::log::gui_target,
                           "The page's web process ended ({}), {} times in a row: not loading the page again", why,
                           core->page_deaths);
        core->page_given_up = true;
        show_message(core, "The window's page stopped working again and again.\nClose the window and start " +
                               core->ctx->product_name + " again.");
        return;
    }
    const unsigned delay_s = 1u << (core->page_deaths - 1);
    vantrel::log::warn(vantrel::log::gui_target, "The page's web process ended ({}): loading the page again in {} s",
                       why, delay_s);
    // Meanwhile the window says so, instead of showing the last frame of a page that is gone.
    show_message(core, "The window's page stopped working. Loading it again\u2026");
    g_timeout_add_seconds(
        delay_s,
        [](gpointer data) -> gboolean {
            auto* c = static_cast<shell_core*>(data);
            if (c->view != nullptr) {
                gtk_stack_set_visible_child(c->stack, GTK_WIDGET(c->view));
                webkit_web_view_load_uri(c->view, c->start_uri.c_str());
            }
            return G_SOURCE_REMOVE;
        },
        core);
}

// A new document has none of the old one's listeners: hold events until it says it is ready.
void on_load_changed(WebKitWebView*, WebKitLoadEvent load_event, gpointer data) {
    if (load_event == WEBKIT_LOAD_COMMITTED) static_cast<shell_core*>(data)->page_ready = false;
}

// The page's alerts (a failed save) in the program's own dialog, titled with the product name and
// in the dark theme, instead of WebKit's light box titled with the page's address.
gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
    const auto* core = static_cast<shell_core*>(data);
    if (webkit_script_dialog_get_dialog_type(dialog) != WEBKIT_SCRIPT_DIALOG_ALERT || core->window == nullptr) {
        return FALSE;
    }
    const auto flags = static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT);
    GtkWidget* box = gtk_message_dialog_new(GTK_WINDOW(core->window), flags, GTK_MESSAGE_OTHER, GTK_BUTTONS_OK, "%s",
                                            webkit_script_dialog_get_message(dialog));
    gtk_window_set_title(GTK_WINDOW(box), core->ctx->product_name.c_str());
    // The page waits until the dialog is closed; the main loop runs on meanwhile.
    webkit_script_dialog_ref(dialog);
    g_signal_connect(box, "response", G_CALLBACK(+[](GtkDialog* d, gint, gpointer script_dialog) {
                         auto* sd = static_cast<WebKitScriptDialog*>(script_dialog);
                         webkit_script_dialog_close(sd);
                         webkit_script_dialog_unref(sd);
                         gtk_widget_destroy(GTK_WIDGET(d));
                     }),
                     dialog);
    gtk_widget_show(box);
    return TRUE;
}

// The window's own ground, shown before the page paints: the page's ground, so that the first
// frames are not the theme's light grey.
void set_window_ground(GtkWidget* window, const GdkRGBA& ground) {
    GtkCssProvider* css = gtk_css_provider_new();
    gchar* colour = gdk_rgba_to_string(&ground);
    const std::string rule = std::string("window { background-color: ") + colour + "; }";
    g_free(colour);
    gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
}

// The page may only ever show the program's own files.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    const auto* core = static_cast<shell_core*>(data);
    switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        auto* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const std::string_view uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        const std::string own = core->ctx->scheme + ":";
        if (uri.starts_with(own)) webkit_policy_decision_use(decision);
        else webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
        webkit_policy_decision_ignore(decision);
        return TRUE;
    default:
        return FALSE;
    }
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    const auto* core = static_cast<shell_core*>(data);
    const auto found = serve_asset(core->ctx->assets, core->ctx->scheme, webkit_uri_scheme_request_get_uri(request));
    GInputStream* stream =
        g_memory_input_stream_new_from_data(found.body.data(), static_cast<gssize>(found.body.size()), nullptr);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(found.body.size()));
    const std::string reason(found.reason);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(found.status), reason.c_str());
    const std::string type(found.content_type);
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // The content type goes into the headers too, so that the page sees what the view was told.
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    soup_message_headers_append(headers, "Content-Security-Policy", core->ctx->content_security_policy.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

// WebDriver sessions drive the one existing view instead of opening windows of their own.
WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
    return static_cast<shell_core*>(data)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    const auto* core = static_cast<shell_core*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, core->ctx->product_name.c_str());
    webkit_application_info_set_version(info, static_cast<guint64>(core->ctx->version_major),
                                        static_cast<guint64>(core->ctx->version_minor),
                                        static_cast<guint64>(core->ctx->version_patch));
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), data);
}

GList* load_icons(std::span<const embedded_file> icons) {
    GList* list = nullptr;
    for (const auto& icon : icons) {
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
        if (gdk_pixbuf_loader_write(loader, icon.bytes.data(), icon.bytes.size(), nullptr) &&
            gdk_pixbuf_loader_close(loader, nullptr)) {
            if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) {
                list = g_list_append(list, g_object_ref(pixbuf));
            }
        } else {
            gdk_pixbuf_loader_close(loader, nullptr);
        }
        g_object_unref(loader);
    }
    return list;
}

[[noreturn]] void fail(const char* format, const std::string& detail) {
    std::fflush(stdout);
    std::fprintf(stderr, format, detail.c_str());
    std::fputc('\n', stderr);
    std::fflush(stderr);
    std::_Exit(101);
}

}  // namespace

void run(builder b, const context& ctx) {
    if (!gtk_init_check(nullptr, nullptr)) {
        fail("error while running the %s desktop shell: cannot open the display", ctx.product_name);
    }
    g_set_prgname("vantrel-gui");
    g_set_application_name(ctx.product_name.c_str());
    // The page is dark; the few GTK widgets of the program's own (its alert dialog) follow it.
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
    GdkRGBA ground{};
    if (!gdk_rgba_parse(&ground, ctx.window.background.c_str())) {
        fail("Failed to setup app: %s", "invalid window background " + ctx.window.background);
    }

    auto core = std::make_shared<shell_core>();
    core->ctx = &ctx;
    // VEMO_AUTOMATION=1 lets a WebDriver session (the window tests) drive this window. It is an
    // environment variable so that the command line means the same with and without it.
    const char* automation = std::getenv("VEMO_AUTOMATION");
    core->automation = automation != nullptr && std::string_view(automation) == "1";

    // The web view: an ephemeral context (nothing stored under HOME), the program's scheme, the
    // bridge script and its message handler.
    WebKitWebContext* web_context = webkit_web_context_new_ephemeral();
    webkit_web_context_register_uri_scheme(web_context, ctx.scheme.c_str(), on_scheme_request, core.get(), nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, ctx.scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, ctx.scheme.c_str());
    if (core->automation) {
        webkit_web_context_set_automation_allowed(web_context, TRUE);
        g_signal_connect(web_context, "automation-started", G_CALLBACK(on_automation_started), core.get());
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const std::string script(bridge_script());
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);
    const std::string handler_name(message_handler_name);
    const std::string ready_name(ready_handler_name);
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, handler_name.c_str(),
                                                                                nullptr) ||
        !webkit_user_content_manager_register_script_message_handler(content, ready_name.c_str())) {
        fail("Failed to setup app: %s", "the script bridge could not be registered");
    }

    auto main_window = std::make_shared<gtk_window>(core, ctx.window.label);
    auto app = std::make_shared<gtk_application>(core, main_window);
    auto* cb = new callbacks{core, app, main_window, std::move(b.invoke_handler)};
    g_signal_connect(content, ("script-message-with-reply-received::" + handler_name).c_str(),
                     G_CALLBACK(on_script_message), cb);
    g_signal_connect(content, ("script-message-received::" + ready_name).c_str(), G_CALLBACK(on_page_ready), cb);

    GtkWidget* view =
        GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager", content,
                                "is-controlled-by-automation", core->automation ? TRUE : FALSE, nullptr));
    g_object_unref(content);
    if (view == nullptr) fail("Failed to setup app: %s", "the web view could not be created");
    WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &ground);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), core.get());
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), core.get());
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), core.get());
    g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), core.get());
    g_signal_connect(
        view, "create",
        G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* { return nullptr; }), nullptr);
    g_signal_connect(view, "context-menu",
                     G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                    gpointer) -> gboolean { return TRUE; }),
                     nullptr);

    // The window: placed by the window manager, resizable, never smaller than the page can use.
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (window == nullptr) fail("Failed to setup app: %s", "the window could not be created");
    gtk_window_set_title(GTK_WINDOW(window), ctx.window.title.c_str());
    set_window_ground(window, ground);
    gtk_window_set_default_size(GTK_WINDOW(window), ctx.window.width, ctx.window.height);
    GdkGeometry hints{};
    hints.min_width = ctx.window.min_width;
    hints.min_height = ctx.window.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    if (GList* icons = load_icons(ctx.icons)) {
        gtk_window_set_default_icon_list(icons);
        gtk_window_set_icon_list(GTK_WINDOW(window), icons);
        g_list_free_full(icons, g_object_unref);
    }
    // The page, or a plain message in its place while no page can be shown.
    GtkWidget* stack = gtk_stack_new();
    GtkWidget* message = gtk_label_new(nullptr);
    gtk_label_set_line_wrap(GTK_LABEL(message), TRUE);
    gtk_label_set_justify(GTK_LABEL(message), GTK_JUSTIFY_CENTER);
    gtk_stack_add_named(GTK_STACK(stack), view, "page");
    gtk_stack_add_named(GTK_STACK(stack), message, "message");
    gtk_container_add(GTK_CONTAINER(window), stack);
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         auto* c = static_cast<shell_core*>(data);
                         c->window_alive.store(false);
                         c->window = nullptr;
                         c->view = nullptr;
                         c->stack = nullptr;
                         c->message = nullptr;
                         gtk_main_quit();
                     }),
                     core.get());
    core->window = window;
    core->view = WEBKIT_WEB_VIEW(view);
    core->stack = GTK_STACK(stack);
    core->message = GTK_LABEL(message);
    core->window_alive.store(true);

    core->start_uri = ctx.scheme + "://" + std::string(asset_host) + "/" + ctx.start_page;
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), core->start_uri.c_str());
    gtk_widget_show_all(window);
    gtk_stack_set_visible_child(GTK_STACK(stack), view);
    gtk_window_present(GTK_WINDOW(window));

    if (b.setup) b.setup(app);

    gtk_main();

    // The window has closed. Tasks still running on the runtime thread are not waited for.
    std::fflush(nullptr);
    std::_Exit(0);
}

}  // namespace vantrel_gui::shell
