/*
 * Talks to a server on loopback over one blocking socket per request, and runs headless chromium
 * where a page needs a real browser. http_get only builds the request text; http_exchange sends
 * it, reads until the connection ends or time runs out, and splits the bytes into status, head and
 * body. chromium_view goes through run() for its two browser runs, and visible_text reduces a DOM
 * to plain text a test can compare.
 */
#include "http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <regex>

#include "orch_test.h"

namespace orchtest {

namespace {

// Monotonic, so that a step of the wall clock neither shortens nor stretches a deadline.
double now_s() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

}  // namespace

HttpAnswer http_exchange(int port, const std::string &request, double secs) {
    HttpAnswer a;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return a;
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (struct sockaddr *)&sa, sizeof sa) != 0) {
        close(fd);
        return a;
    }
    double end = now_s() + secs;
    size_t sent = 0;
    while (sent < request.size()) {
        // MSG_NOSIGNAL makes a write to a closed connection an error instead of a SIGPIPE that
        // would end the test program.
        ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break;  // the server may answer and close before taking it all
        sent += (size_t)n;
    }
    std::string got;
    char buf[8192];
    for (;;) {
        int left = (int)((end - now_s()) * 1000);
        if (left <= 0)
            break;
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, left) <= 0)
            break;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        got.append(buf, (size_t)n);
    }
    close(fd);
    // Without a blank line, npos makes the whole answer the head and the body stays empty.
    size_t split = got.find("\r\n\r\n");
    a.head = got.substr(0, split);
    if (split != std::string::npos)
        a.body = got.substr(split + 4);
    // In "HTTP/1.1 200 OK" the code starts at offset 9; an answer that is shorter or starts
    // differently leaves status at -1.
    if (got.rfind("HTTP/1.", 0) == 0 && got.size() > 12)
        a.status = atoi(got.c_str() + 9);
    return a;
}

HttpAnswer http_get(int port, const std::string &path, double secs) {
    return http_exchange(port,
                         "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                             "\r\nConnection: close\r\n\r\n",
                         secs);
}

int listener_port(const std::string &orchd_log) {
    // The greedy host part runs up to the last colon that has digits and a slash after it, so a
    // host with colons of its own still yields the port.
    static const std::regex re("status listener on http://[^ ]*:([0-9]+)/");
    std::smatch m;
    if (!std::regex_search(orchd_log, m, re))
        return 0;
    return std::stoi(m[1].str());
}

int free_loopback_port() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    int port = 0;
    // sin_port is still 0, which lets the kernel choose a port; getsockname reads the choice back.
    // The close below releases it, and a failure returns 0.
    if (bind(fd, (struct sockaddr *)&sa, sizeof sa) == 0 &&
        getsockname(fd, (struct sockaddr *)&sa, &len) == 0)
        port = ntohs(sa.sin_port);
    close(fd);
    return port;
}

bool chromium_installed() {
    return access("/usr/bin/chromium", X_OK) == 0;
}

BrowserView chromium_view(const std::string &url, const std::string &dir, const std::string &png,
                          int width, int height) {
    // Root runs it without its sandbox (chromium refuses otherwise); the
    // rest keeps it from calling home.
    std::vector<std::string> base = {"/usr/bin/timeout",
                                     "-k",
                                     "5",
                                     "60",
                                     "/usr/bin/chromium",
                                     "--headless",
                                     "--no-sandbox",
                                     "--disable-gpu",
                                     "--disable-dev-shm-usage",
                                     "--user-data-dir=" + dir + "/chromium-profile",
                                     "--no-first-run",
                                     "--no-default-browser-check",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--disable-default-apps",
                                     "--disable-extensions",
                                     "--disable-breakpad",
                                     "--disable-domain-reliability",
                                     "--metrics-recording-only",
                                     "--hide-scrollbars"};
    // The timeout command sends SIGTERM after 60 s and SIGKILL 5 s later, so a hung browser cannot
    // hold up the test.
    BrowserView v;
    std::vector<std::string> dump = base;
    dump.push_back("--dump-dom");
    dump.push_back(url);
    RunResult r = run(dump, {"HOME=" + dir});
    v.log = r.err;
    v.dom = r.out;
    std::vector<std::string> shot = base;
    shot.push_back("--screenshot=" + png);
    shot.push_back("--window-size=" + std::to_string(width) + "," + std::to_string(height));
    shot.push_back(url);
    RunResult s = run(shot, {"HOME=" + dir});
    v.log += s.err;
    v.ran = r.status == 0 && v.dom.find("</html>") != std::string::npos;
    return v;
}

std::string visible_text(const std::string &dom) {
    // [\s\S] also matches newlines, and *? stops at the first closing tag of the same name (\1).
    // This has to go before the plain tags do, or script source would remain as text.
    static const std::regex hidden("<(script|style|title)[^>]*>[\\s\\S]*?</\\1>");
    static const std::regex tag("<[^>]*>");
    static const std::regex space("\\s+");
    std::string t = std::regex_replace(dom, hidden, " ");
    t = std::regex_replace(t, tag, " ");
    t = std::regex_replace(t, space, " ");
    // &amp; comes last so that nothing is decoded twice: "&amp;lt;" ends as "&lt;", not "<".
    const std::pair<const char *, const char *> entities[] = {
        {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}};
    for (const auto &[from, to] : entities)
        for (size_t at = 0; (at = t.find(from, at)) != std::string::npos; at += strlen(to))
            t.replace(at, strlen(from), to);
    return t;
}

}  // namespace orchtest
