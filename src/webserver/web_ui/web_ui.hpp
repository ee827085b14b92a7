#pragma once

#include <memory>
#include <string_view>

#include "webserver/http/http.hpp"
#include "webserver/web_ui/file_tree.hpp"

// The management interface carried inside the executable and the handlers
// that serve it on the main server's catch-all route "/".
namespace lumora::webserver::web_ui {

// The content type of a file name by its extension (case-insensitive); ""
// when the extension is unknown.
std::string_view ContentTypeByExtension(std::string_view name);

// A static-file server over the tree: content type by extension (else sniffed
// from the bytes), single byte ranges (several ranges get the whole file), a
// directory answered by its index.html or a plain listing, a request ending
// in "/index.html" redirected to its directory, a directory without its
// trailing "/" and a file with one redirected to the right form.
void ServeFiles(const FileTree& tree, http::ResponseWriter& w, http::Request& r);

// The web interface's request handling: an existing name (or one the tree
// cannot look up) goes to the file server; a missing name without extension
// is a page address of the application and gets index.html (200,
// "text/html; charset=utf-8"); anything else is 404 "404 page not found".
// Every method gets the same answer.
void staticIndexHandler(const FileTree& tree, http::ResponseWriter& w, http::Request& r);

// The handler of "/" over the embedded interface.
http::Handler IndexHandler();
// The same over another tree.
http::Handler IndexHandler(std::shared_ptr<const FileTree> tree);

}  // namespace lumora::webserver::web_ui
