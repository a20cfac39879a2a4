// A plain HTTP/1.1 client for the tests of orchd's status listener: one
// request per connection on loopback, the bytes sent exactly as given, so
// that a test can send what no well-behaved client would.
#ifndef ORCHTEST_HTTP_CLIENT_H
#define ORCHTEST_HTTP_CLIENT_H

#include <string>

namespace orchtest {

struct HttpAnswer {
    int status = -1;   // -1: no status line came (refused, closed, timed out)
    std::string head;  // the status line and headers
    std::string body;
};

// Sends REQUEST as it is to 127.0.0.1:PORT and reads until the server
// closes or SECS pass.
HttpAnswer http_exchange(int port, const std::string &request, double secs = 10);
// GET PATH, as a browser would send it (Connection: close).
HttpAnswer http_get(int port, const std::string &path, double secs = 10);

// The port of orchd's status listener, from the line its log has for it; 0
// when there is none yet.
int listener_port(const std::string &orchd_log);

// A free TCP port on 127.0.0.1 at the moment of asking.
int free_loopback_port();

// ---- a browser ----
// Whether Debian's chromium is there to run.
bool chromium_installed();

struct BrowserView {
    bool ran = false;  // chromium ran and printed a document
    std::string dom;   // the document after its load, as chromium serialises it
    std::string log;   // what chromium said, for a failure's message
};
// Loads URL in headless chromium twice, with a profile of its own below
// DIR and nothing that calls out beyond loopback: once to print the DOM,
// once for a screenshot of WIDTH x HEIGHT into PNG.  Each run is held to
// 60 s.
BrowserView chromium_view(const std::string &url, const std::string &dir, const std::string &png,
                          int width = 1200, int height = 1400);
// The text a reader sees in DOM: no tags, scripts or styles, the five
// entities of the page decoded, runs of white space as one space.
std::string visible_text(const std::string &dom);

}  // namespace orchtest

#endif
