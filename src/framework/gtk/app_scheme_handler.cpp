/*
 * Answers requests for the app scheme inside a WebKit web context. register_app_scheme() installs
 * on_request() together with a weak reference to the host, so a context that outlives the
 * application does not keep it alive. For each request on_request() locks that reference,
 * read_request() turns WebKit's request into an AppRequest, the host's on_app_request() produces
 * the AppResponse, and answer() writes it back to WebKit before the callback returns.
 */
#include "framework/gtk/app_scheme_handler.h"

#include <libsoup/soup.h>

#include <string>

#include "framework/gtk/glib_owners.h"

namespace qm::framework::gtk {

namespace {

// "scheme://host[:port]" of a URL text, for custom schemes too.
std::string origin_of(const char* url) {
    // Null, text that does not parse and a URL without a host give an empty origin. Path and query
    // fall away, and a port appears only when the parsed URL carries one.
    if (!url) return {};
    auto parsed = qm::net::Url::parse(url);
    if (!parsed || !parsed->host) return {};
    std::string out = parsed->scheme + "://" + *parsed->host;
    if (parsed->port) out += ":" + std::to_string(*parsed->port);
    return out;
}

std::string header_value(const Headers& headers, std::string_view name) {
    // Header names compare without regard to ASCII case, and the first match wins. An absent
    // header reads as an empty string.
    for (const auto& [k, v] : headers)
        if (g_ascii_strcasecmp(k.c_str(), std::string(name).c_str()) == 0) return v;
    return {};
}

AppRequest read_request(WebKitURISchemeRequest* request) {
    AppRequest out;
    out.url = webkit_uri_scheme_request_get_uri(request);
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    out.method = method ? method : "GET";
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
        // The unary plus turns the captureless lambda into the plain function pointer the C call
        // expects, so the target vector has to travel through the user data argument.
        soup_message_headers_foreach(
            headers,
            +[](const char* name, const char* value, gpointer into) {
                static_cast<Headers*>(into)->emplace_back(name, value);
            },
            &out.headers);
    }
    // The origin is that of the page the view shows, not of the requested URL. Without a view
    // window_origin keeps its default.
    if (WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request))
        out.window_origin = origin_of(webkit_web_view_get_uri(view));
    return out;
}

void answer(WebKitURISchemeRequest* request, const AppResponse& answer) {
    // g_bytes_new() copies the body, so WebKit can go on reading the stream after the AppResponse
    // is destroyed.
    GBytesPtr bytes(g_bytes_new(answer.body.data(), answer.body.size()));
    auto stream = GObjectPtr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
    auto response = GObjectPtr<WebKitURISchemeResponse>::adopt(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(answer.body.size())));
    webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(answer.status), nullptr);
    const std::string content_type = header_value(answer.headers, "Content-Type");
    if (!content_type.empty()) webkit_uri_scheme_response_set_content_type(response.get(), content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // Appending keeps repeated names as separate headers, where replacing would leave only the
    // last one.
    for (const auto& [name, value] : answer.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

using HostRef = std::weak_ptr<EngineHost>;

void on_request(WebKitURISchemeRequest* request, gpointer data) {
    auto host = static_cast<HostRef*>(data)->lock();
    if (!host) {
        // The request has to be finished even without a host, or the page's load would stay
        // pending.
        GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CLOSED, "the application is gone"));
        webkit_uri_scheme_request_finish_error(request, error.get());
        return;
    }
    answer(request, host->on_app_request(read_request(request)));
}

}  // namespace

void register_app_scheme(WebKitWebContext* context, std::weak_ptr<EngineHost> host) {
    const std::string scheme(kAppScheme);
    // The context keeps the reference to the host as long as the registration.
    const GLibUserData ref = hand_to_glib(HostRef(std::move(host)));
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_request, ref.data, ref.destroy);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace qm::framework::gtk
