/*
 * Answers the page's requests under the custom scheme from the files built into the program.
 * WebKit calls serve for a request; it looks the path up, decompresses the file and hands the text
 * to respond, which builds the reply. Failures take the same route with status 404 or 500, so they
 * carry the same security headers as a page file.
 */
#include "shell/asset_scheme.hpp"

#include <libsoup/soup.h>

#include <string>

#include "runtime/log.hpp"
#include "shell/asset_catalog.hpp"
#include "shell/brotli_text.hpp"

namespace depthpane::shell {

namespace {

void respond(WebKitURISchemeRequest* request, int status, const char* reason,
             std::string_view mime_type, std::string body) {
  // Read before the move below, which leaves `body` with unspecified content.
  const auto size = static_cast<gint64>(body.size());
  // The stream reads these bytes without copying them, so the string must outlive this call: it
  // belongs to the GBytes, whose free function deletes it when the last reference goes.
  auto* heap_body = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(
      heap_body->data(), heap_body->size(),
      [](gpointer data) { delete static_cast<std::string*>(data); }, heap_body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  // The stream keeps its own reference, so dropping this one does not free the bytes yet.
  g_bytes_unref(bytes);

  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason);
  webkit_uri_scheme_response_set_content_type(response, std::string(mime_type).c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy",
                              std::string(kContentSecurityPolicy).c_str());
  soup_message_headers_append(headers, "Content-Type", std::string(mime_type).c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void serve(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  // A string_view must not be built from a null pointer, hence the substitute.
  const EmbeddedFile* asset = find_asset(path != nullptr ? path : "");
  if (asset == nullptr) {
    respond(request, 404, "Not Found", "text/plain; charset=utf-8", "Not Found");
    return;
  }
  auto body = brotli_decompress(asset->bytes);
  if (!body) {
    log::app()->error("page file {} cannot be decoded: {}", asset->path, body.error());
    respond(request, 500, "Internal Server Error", "text/plain; charset=utf-8", body.error());
    return;
  }
  // The page files are UTF-8 text.
  respond(request, 200, "OK", std::string(asset->mime_type) + "; charset=utf-8", std::move(*body));
}

}  // namespace

void register_asset_scheme(WebKitWebContext* context) {
  // The C functions need a terminated string, which a string_view does not promise.
  const std::string scheme(kAssetScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), &serve, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
}

}  // namespace depthpane::shell
