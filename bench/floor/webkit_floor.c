/* The floor of start-up: one WebKitGTK window on one page of a secure,
 * CORS-enabled app scheme, answered with a policy header, which loads one ES
 * module that makes one loopback request. Nothing else: no bridge, no menus,
 * no guards. The app's start is measured against this.
 *
 *   webkit_floor [--two-windows] http://127.0.0.1:<port>/<path>
 *
 * --two-windows: the least the app's shape can cost: a first window on a
 * plain app-scheme page (the starting window), then a second window whose
 * unrelated view, in a web process of its own, loads the page.
 *
 * It draws as the app does: with the CPU when no GPU can draw (no render node
 * under /dev/dri, or Mesa told to draw in software).
 *
 * Runs until it is terminated. */

#include <dirent.h>
#include <libsoup/soup.h>
#include <stdio.h>
#include <string.h>
#include <webkit2/webkit2.h>

static const char *start_page =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>start</title></head><body>start</body></html>";

static const char *page =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>floor</title>"
    "<script type=\"module\" src=\"/main.js\"></script></head><body>floor</body></html>";

static char module_source[4096];

static void answer(WebKitURISchemeRequest *request, const char *type, const char *body, gboolean policy) {
    const gsize size = strlen(body);
    GInputStream *stream = g_memory_input_stream_new_from_data(g_memdup2(body, size), (gssize)size, g_free);
    WebKitURISchemeResponse *response = webkit_uri_scheme_response_new(stream, (gint64)size);
    webkit_uri_scheme_response_set_content_type(response, type);
    SoupMessageHeaders *headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type);
    if (policy)
        soup_message_headers_append(headers, "Content-Security-Policy",
                                    "default-src 'self'; script-src 'self'; connect-src 'self' http://127.0.0.1:*");
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

static void on_app_request(WebKitURISchemeRequest *request, gpointer data) {
    (void)data;
    const char *path = webkit_uri_scheme_request_get_path(request);
    if (path && strcmp(path, "/main.js") == 0)
        answer(request, "text/javascript", module_source, FALSE);
    else if (path && strcmp(path, "/start.html") == 0)
        answer(request, "text/html", start_page, TRUE);
    else
        answer(request, "text/html", page, TRUE);
}

static gboolean gpu_absent(void) {
    const char *software = g_getenv("LIBGL_ALWAYS_SOFTWARE");
    if (software && (!strcmp(software, "1") || !strcmp(software, "true") || !strcmp(software, "yes") ||
                     !strcmp(software, "y")))
        return TRUE;
    DIR *dri = opendir("/dev/dri");
    if (!dri) return TRUE;
    gboolean absent = TRUE;
    for (struct dirent *entry; absent && (entry = readdir(dri));)
        if (strncmp(entry->d_name, "renderD", 7) == 0) absent = FALSE;
    closedir(dri);
    return absent;
}

static GtkWidget *open_window(WebKitWebContext *context, const char *title, const char *url) {
    GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), title);
    gtk_window_set_default_size(GTK_WINDOW(window), 1440, 960);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    GtkWidget *view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, NULL));
    gtk_container_add(GTK_CONTAINER(window), view);
    gtk_widget_show_all(window);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url);
    return window;
}

int main(int argc, char **argv) {
    const gboolean two_windows = argc == 3 && strcmp(argv[1], "--two-windows") == 0;
    const char *target = argv[argc - 1];
    if ((argc != 2 && !two_windows) || strncmp(target, "http://127.0.0.1:", 17) != 0 || strpbrk(target, "\"\\\n")) {
        fprintf(stderr, "usage: webkit_floor [--two-windows] http://127.0.0.1:<port>/<path>\n");
        return 2;
    }
    snprintf(module_source, sizeof module_source, "fetch(\"%s\", { mode: \"no-cors\" }).catch(() => {});\n", target);
    if (gpu_absent()) g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", FALSE);
    gtk_init(&argc, &argv);

    WebKitWebsiteDataManager *data = webkit_website_data_manager_new_ephemeral();
    WebKitWebContext *context = webkit_web_context_new_with_website_data_manager(data);
    webkit_web_context_register_uri_scheme(context, "app", on_app_request, NULL, NULL);
    WebKitSecurityManager *security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "app");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");

    if (two_windows) open_window(context, "start", "app://localhost/start.html");
    open_window(context, "floor", "app://localhost/index.html");

    gtk_main();
    g_object_unref(context);
    g_object_unref(data);
    return 0;
}
