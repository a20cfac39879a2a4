// ldapfix against a real LDAP client (OpenLDAP's libldap, and ldapsearch).
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "ldap_client.h"
#include "ldapfix_proc.h"
#include "orch_test.h"

namespace {

using orchtest::BindReply;
using orchtest::LdapClient;
using orchtest::LdapFix;
using orchtest::SearchReply;

// Time-out of a client that expects an answer: generous for a loaded CI.
constexpr int kAnswerSecs = 20;
// Time-out of a client that expects none: long enough to tell "late" apart.
constexpr int kSilenceSecs = 2;

// Waits (bounded) until COND holds; false when it never does.
template <typename Cond>
bool eventually(Cond cond, int ms = 20000) {
    // Checks every 20 ms, so the default allows 1000 rounds, and once more after the last sleep.
    // Time spent inside cond is not counted, which makes the bound approximate.
    for (int waited = 0; waited < ms; waited += 20) {
        if (cond())
            return true;
        usleep(20000);
    }
    return cond();
}

// ---------------------------------------------------------------------------
// Each mode, from start, as the probe sees it on a fresh connection.

enum class Bind { kOk, kRejected, kNoAnswer, kDropped };

// One row of expectations: what the bind must give and, if it completes, what the search after it
// must return.
struct ModeCase {
    const char *name;  // test name
    const char *mode;
    Bind bind;
    int search_rc;  // -1: not searched (the bind did not complete)
    int entries;
    bool objectclass;
    long currentconnections, opscompleted;  // -1: absent
};

// GoogleTest finds this by argument lookup and prints the mode in messages instead of the raw
// bytes of the struct.
void PrintTo(const ModeCase &c, std::ostream *os) {
    *os << c.mode;
}

class EveryMode : public ::testing::TestWithParam<ModeCase> {};

TEST_P(EveryMode, AnswersTheProbeAsDescribed) {
    const ModeCase &c = GetParam();
    LdapFix fx(c.mode);
    LdapClient cl(fx.port());
    // A row that expects silence has to sit out its whole time-out, so it gets the short one; in
    // the others the answer or the hang-up ends the wait early.
    BindReply b = cl.bind(c.bind == Bind::kNoAnswer ? kSilenceSecs : kAnswerSecs);
    switch (c.bind) {
        case Bind::kOk:
            ASSERT_EQ(b.got, 1);
            EXPECT_EQ(b.code, LDAP_SUCCESS);
            break;
        case Bind::kRejected:
            ASSERT_EQ(b.got, 1);
            // A refused bind is still an answer, so got is 1 and the refusal shows only in the
            // code. The connection stays usable, and the search below goes ahead.
            EXPECT_EQ(b.code, LDAP_INVALID_CREDENTIALS);
            break;
        case Bind::kNoAnswer:
            EXPECT_EQ(b.got, 0) << "the bind must time out";
            break;
        case Bind::kDropped:
            EXPECT_EQ(b.got, -1);
            EXPECT_EQ(b.code, LDAP_SERVER_DOWN);
            break;
    }
    // Without a completed bind there is nothing to search on, and the row's remaining fields are
    // placeholders.
    if (c.search_rc < 0)
        return;
    SearchReply r = cl.search(kAnswerSecs);
    EXPECT_EQ(r.rc, c.search_rc) << ldap_err2string(r.rc);
    EXPECT_EQ(r.entries, c.entries);
    EXPECT_EQ(r.has("objectclass"), c.objectclass);
    // number() gives -1 for a missing attribute, the same value the table uses for absent, so one
    // comparison covers both cases. With no entry at all, both counters are -1.
    EXPECT_EQ(r.number("currentconnections"), c.currentconnections);
    EXPECT_EQ(r.number("opscompleted"), c.opscompleted);
}

// Where present, opscompleted is 1: the bind completed before the search.
// Frozen from the start, it stays at 0.
const ModeCase kModeCases[] = {
    {"Healthy", "healthy", Bind::kOk, LDAP_SUCCESS, 1, true, 1, 1},
    {"Frozen", "frozen", Bind::kOk, LDAP_SUCCESS, 1, true, 1, 0},
    {"NoOpscompleted", "no-opscompleted", Bind::kOk, LDAP_SUCCESS, 1, true, 1, -1},
    {"NoCurrentconnections", "no-currentconnections", Bind::kOk, LDAP_SUCCESS, 1, true, -1, 1},
    {"NoObjectclass", "no-objectclass", Bind::kOk, LDAP_SUCCESS, 1, false, 1, 1},
    {"NoEntry", "no-entry", Bind::kOk, LDAP_SUCCESS, 0, false, -1, -1},
    {"Busy", "busy", Bind::kOk, LDAP_BUSY, 0, false, -1, -1},
    {"TimeLimitExceeded", "code=3", Bind::kOk, LDAP_TIMELIMIT_EXCEEDED, 0, false, -1, -1},
    {"Unavailable", "code=52", Bind::kOk, LDAP_UNAVAILABLE, 0, false, -1, -1},
    {"OtherCode", "code=80", Bind::kOk, LDAP_OTHER, 0, false, -1, -1},
    {"RejectBindStillSearches", "reject-bind", Bind::kRejected, LDAP_SUCCESS, 1, true, 1, 1},
    {"DelayPastTheTimeout", "delay=60000", Bind::kNoAnswer, -1, 0, false, -1, -1},
    {"Silent", "silent", Bind::kNoAnswer, -1, 0, false, -1, -1},
    {"Close", "close", Bind::kDropped, -1, 0, false, -1, -1},
};

// Test names may hold only letters, digits and underscores as a rule, so a mode such as "code=3"
// cannot serve as one and each row carries a separate name.
INSTANTIATE_TEST_SUITE_P(LdapFix, EveryMode, ::testing::ValuesIn(kModeCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Modes switched while a client keeps its connection, as the fault monitor
// keeps its own between probes.

TEST(LdapFixSwitch, FaultsReachAKeptConnection) {
    LdapFix fx;
    LdapClient kept(fx.port());
    ASSERT_EQ(kept.bind(kAnswerSecs).got, 1);
    ASSERT_EQ(kept.search(kAnswerSecs).rc, LDAP_SUCCESS);

    // From here on there is no new bind: each switch must take effect on the connection that is
    // already open.
    ASSERT_TRUE(fx.set_mode("busy"));
    EXPECT_EQ(kept.search(kAnswerSecs).rc, LDAP_BUSY);
    ASSERT_TRUE(fx.set_mode("no-opscompleted"));
    SearchReply r = kept.search(kAnswerSecs);
    EXPECT_EQ(r.rc, LDAP_SUCCESS);
    EXPECT_FALSE(r.has("opscompleted"));
    ASSERT_TRUE(fx.set_mode("healthy"));
    EXPECT_TRUE(kept.search(kAnswerSecs).has("opscompleted"));

    // The client gives up and moves on; a late answer must not confuse it.
    ASSERT_TRUE(fx.set_mode("delay=1500"));
    // The client waits 1 second and the answer is due after 1.5, so this search times out with its
    // answer still to come. ldap_search_st then abandons the request.
    EXPECT_EQ(kept.search(1).rc, LDAP_TIMEOUT);
    ASSERT_TRUE(fx.set_mode("healthy"));
    // The late answer may arrive while this search waits. libldap tells the two apart by message
    // id, so the result belongs to the new request.
    EXPECT_EQ(kept.search(kAnswerSecs).rc, LDAP_SUCCESS);

    ASSERT_TRUE(fx.set_mode("silent"));
    EXPECT_EQ(kept.search(kSilenceSecs).rc, LDAP_TIMEOUT);

    ASSERT_TRUE(fx.set_mode("close"));
    EXPECT_EQ(kept.search(kAnswerSecs).rc, LDAP_SERVER_DOWN);
    // A fresh connection fares no better than the kept one, which has just been dropped.
    EXPECT_EQ(orchtest::probe_once(fx.port()).rc, LDAP_SERVER_DOWN);

    ASSERT_TRUE(fx.set_mode("healthy"));
    // The server process itself lived through "close"; only connections were cut, so a new one
    // works once the mode is healthy again.
    EXPECT_EQ(orchtest::probe_once(fx.port()).rc, LDAP_SUCCESS);
}

TEST(LdapFixSwitch, RefusesUnknownModesAndKeepsTheCurrentOne) {
    LdapFix fx("busy");
    // An unknown word, numbers that are too large, missing, not numeric or negative, and a valid
    // mode in the wrong case, since names are case-sensitive.
    for (const char *bad :
         {"bogus", "code=256", "code=", "delay=x", "delay=3600001", "delay=-1", "Healthy"}) {
        std::string err;
        EXPECT_FALSE(fx.set_mode(bad, &err)) << bad;
        EXPECT_NE(err.find("error"), std::string::npos) << err;
    }
    // The fixture started as busy, so this answer shows that none of the refused commands changed
    // the mode, not even in part.
    EXPECT_EQ(orchtest::probe_once(fx.port()).rc, LDAP_BUSY);
}

// ---------------------------------------------------------------------------
// The monitor counters.

TEST(LdapFixCounters, OpscompletedCountsEveryAnsweredOperation) {
    LdapFix fx;
    LdapClient a(fx.port()), b(fx.port());
    ASSERT_EQ(a.bind(kAnswerSecs).got, 1);
    long first = a.search(kAnswerSecs).number("opscompleted");
    // The bind had completed when the search was answered; the search does not count itself.
    EXPECT_EQ(first, 1);
    // Idle between two searches: only the previous search completed.
    EXPECT_EQ(a.search(kAnswerSecs).number("opscompleted"), first + 1);

    // Work on another connection counts too: a bind and two searches.
    ASSERT_EQ(b.bind(kAnswerSecs).got, 1);
    b.search(kAnswerSecs);
    b.search(kAnswerSecs);
    // That makes 6: a's bind, its two earlier searches, and b's bind and two searches. The search
    // asking now is again left out.
    EXPECT_EQ(a.search(kAnswerSecs).number("opscompleted"), first + 1 + 1 + 3);
}

TEST(LdapFixCounters, FrozenHoldsTheCountUntilHealthyAgain) {
    LdapFix fx;
    LdapClient a(fx.port()), b(fx.port());
    ASSERT_EQ(a.bind(kAnswerSecs).got, 1);
    a.search(kAnswerSecs);
    ASSERT_TRUE(fx.set_mode("frozen"));
    long held = a.search(kAnswerSecs).number("opscompleted");
    // A bind and a search came before the freeze, so the held value cannot be 0, as it is for a
    // server frozen from the start.
    ASSERT_GT(held, 0);
    ASSERT_EQ(b.bind(kAnswerSecs).got, 1);
    // Both connections must see the held value, so the freeze belongs to the server and not to one
    // client.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(a.search(kAnswerSecs).number("opscompleted"), held);
        EXPECT_EQ(b.search(kAnswerSecs).number("opscompleted"), held);
    }
    // The real count went on meanwhile, and shows again.
    long real = fx.stats().opscompleted;
    // Since the value was held, 8 operations have completed: the search that read it, b's bind and
    // the 6 searches of the loop. More than 6 is therefore certain.
    EXPECT_GT(real, held + 6);
    ASSERT_TRUE(fx.set_mode("healthy"));
    // Equal and not one higher: asking for the stats is no LDAP operation, and this search does
    // not count itself.
    EXPECT_EQ(a.search(kAnswerSecs).number("opscompleted"), real);
}

TEST(LdapFixCounters, CurrentconnectionsFollowsOpenConnections) {
    LdapFix fx;
    // Held by pointer so that these two can be closed in the middle of the test, while c stays
    // open to read the counter.
    auto a = std::make_unique<LdapClient>(fx.port());
    auto b = std::make_unique<LdapClient>(fx.port());
    LdapClient c(fx.port());
    ASSERT_EQ(a->bind(kAnswerSecs).got, 1);
    ASSERT_EQ(b->bind(kAnswerSecs).got, 1);
    ASSERT_EQ(c.bind(kAnswerSecs).got, 1);
    EXPECT_EQ(c.search(kAnswerSecs).number("currentconnections"), 3);
    a.reset();
    b.reset();
    // The server learns of a closed connection in its own time, so the count is polled; searching
    // at once could still read 3.
    ASSERT_TRUE(eventually([&] { return fx.stats().connections == 1; }));
    EXPECT_EQ(c.search(kAnswerSecs).number("currentconnections"), 1);
    orchtest::LdapFixStats s = fx.stats();
    // connections falls when a client leaves, but total does not: 3 clients came, each bound once,
    // and c alone searched, twice.
    EXPECT_EQ(s.total, 3);
    EXPECT_EQ(s.binds, 3);
    EXPECT_EQ(s.searches, 2);
}

// ---------------------------------------------------------------------------
// Several connections at once.

TEST(LdapFixConcurrency, ADelayedAnswerHoldsUpOnlyItsOwnConnection) {
    LdapFix fx;
    LdapClient slow(fx.port()), quick(fx.port());
    ASSERT_EQ(slow.bind(kAnswerSecs).got, 1);
    ASSERT_EQ(quick.bind(kAnswerSecs).got, 1);

    // The asynchronous call sends the search and returns at once. Its answer is due after a
    // minute, and the switch back to healthy must not release it early.
    ASSERT_TRUE(fx.set_mode("delay=60000"));
    int held = -1;
    ASSERT_EQ(ldap_search_ext(slow.ld(), "cn=monitor", LDAP_SCOPE_BASE, "objectClass=*", nullptr, 0,
                              nullptr, nullptr, nullptr, 0, &held),
              LDAP_SUCCESS);
    ASSERT_TRUE(fx.set_mode("healthy"));
    // A server that slept through the delay instead of keeping it per connection would make this
    // search time out.
    EXPECT_EQ(quick.search(kAnswerSecs).rc, LDAP_SUCCESS);
    // A zero time-out only looks at what has already arrived; 0 means nothing has, and -1 would
    // mean that the connection broke.
    struct timeval zero = {0, 0};
    LDAPMessage *res = nullptr;
    EXPECT_EQ(ldap_result(slow.ld(), held, 1, &zero, &res), 0) << "answered before its time";
    if (res != nullptr)
        ldap_msgfree(res);
}

TEST(LdapFixConcurrency, AnswersOnOneConnectionKeepTheirOrder) {
    LdapFix fx;
    LdapClient cl(fx.port());
    ASSERT_EQ(cl.bind(kAnswerSecs).got, 1);
    // The first search is sent under a delay of one second and the second under none. The second
    // answer is ready first, but must wait for its turn.
    ASSERT_TRUE(fx.set_mode("delay=1000"));
    int first = -1, second = -1;
    ASSERT_EQ(ldap_search_ext(cl.ld(), "cn=monitor", LDAP_SCOPE_BASE, "objectClass=*", nullptr, 0,
                              nullptr, nullptr, nullptr, 0, &first),
              LDAP_SUCCESS);
    ASSERT_TRUE(fx.set_mode("healthy"));
    ASSERT_EQ(ldap_search_ext(cl.ld(), "cn=monitor", LDAP_SCOPE_BASE, "objectClass=*", nullptr, 0,
                              nullptr, nullptr, nullptr, 0, &second),
              LDAP_SUCCESS);
    struct timeval tv = {kAnswerSecs, 0};
    LDAPMessage *res = nullptr;
    // LDAP_RES_ANY takes whichever answer completes first, so the message id shows the order.
    // Waiting for first by its id would succeed in either order.
    ASSERT_GT(ldap_result(cl.ld(), LDAP_RES_ANY, 1, &tv, &res), 0);
    EXPECT_EQ(ldap_msgid(res), first);
    ldap_msgfree(res);
}

// ---------------------------------------------------------------------------
// Requests other than the probe's.

struct OpCase {
    const char *name;
    int (*run)(LDAP *ld);
    int expected;
};

int do_compare(LDAP *ld) {
    // The length is given by hand and leaves out the terminating NUL: "monitor" has 7 characters.
    struct berval v = {7, const_cast<char *>("monitor")};
    return ldap_compare_ext_s(ld, "cn=monitor", "cn", &v, nullptr, nullptr);
}
int do_modify(LDAP *ld) {
    // libldap takes both the values and the modifications as null-terminated arrays of non-const
    // pointers, hence the casts; it does not write to the strings.
    char *vals[] = {const_cast<char *>("x"), nullptr};
    LDAPMod mod = {LDAP_MOD_REPLACE, const_cast<char *>("description"), {vals}};
    LDAPMod *mods[] = {&mod, nullptr};
    return ldap_modify_ext_s(ld, "cn=monitor", mods, nullptr, nullptr);
}
int do_add(LDAP *ld) {
    char *vals[] = {const_cast<char *>("top"), nullptr};
    LDAPMod mod = {LDAP_MOD_ADD, const_cast<char *>("objectClass"), {vals}};
    LDAPMod *mods[] = {&mod, nullptr};
    return ldap_add_ext_s(ld, "cn=x", mods, nullptr, nullptr);
}
int do_delete(LDAP *ld) {
    return ldap_delete_ext_s(ld, "cn=monitor", nullptr, nullptr);
}
int do_rename(LDAP *ld) {
    return ldap_rename_s(ld, "cn=monitor", "cn=m2", nullptr, 1, nullptr, nullptr);
}
int do_whoami(LDAP *ld) {
    struct berval *who = nullptr;
    int rc = ldap_whoami_s(ld, &who, nullptr, nullptr);
    // who is still null when the server refuses, which ber_bvfree accepts.
    ber_bvfree(who);
    return rc;
}
int do_sasl_bind(LDAP *ld) {
    struct berval cred = {0, nullptr};
    struct berval *server = nullptr;
    // Naming a mechanism makes this a SASL bind, a different choice within the bind request from
    // the simple bind that the server answers.
    int rc = ldap_sasl_bind_s(ld, "", "PLAIN", &cred, nullptr, nullptr, &server);
    ber_bvfree(server);
    return rc;
}
// A valid search, but of an entry the server does not have, so it must be refused by name and not
// answered with the monitor entry.
int do_other_base(LDAP *ld) {
    LDAPMessage *res = nullptr;
    struct timeval tv = {kAnswerSecs, 0};
    int rc = ldap_search_st(ld, "dc=example,dc=com", LDAP_SCOPE_BASE, "objectClass=*", nullptr, 0,
                            &tv, &res);
    ldap_msgfree(res);
    return rc;
}

void PrintTo(const OpCase &c, std::ostream *os) {
    *os << c.name;
}

class OtherOperations : public ::testing::TestWithParam<OpCase> {};

TEST_P(OtherOperations, GetAnErrorAndTheConnectionGoesOn) {
    LdapFix fx;
    LdapClient cl(fx.port());
    int v3 = LDAP_VERSION3;  // extended operations and SASL need it
    // Set before the bind, because the version is sent in the bind request.
    ldap_set_option(cl.ld(), LDAP_OPT_PROTOCOL_VERSION, &v3);
    ASSERT_EQ(cl.bind(kAnswerSecs).got, 1);
    struct timeval tv = {kAnswerSecs, 0};
    // Most of the calls above take no time-out of their own and would wait without end for a
    // server that never answers. This option bounds them.
    ldap_set_option(cl.ld(), LDAP_OPT_TIMEOUT, &tv);
    EXPECT_EQ(GetParam().run(cl.ld()), GetParam().expected);
    // The refusal must not cost the client its connection: the same handle still gets a normal
    // answer.
    EXPECT_EQ(cl.search(kAnswerSecs).rc, LDAP_SUCCESS);
}

const OpCase kOpCases[] = {
    {"Compare", do_compare, LDAP_UNWILLING_TO_PERFORM},
    {"Modify", do_modify, LDAP_UNWILLING_TO_PERFORM},
    {"Add", do_add, LDAP_UNWILLING_TO_PERFORM},
    {"Delete", do_delete, LDAP_UNWILLING_TO_PERFORM},
    {"Rename", do_rename, LDAP_UNWILLING_TO_PERFORM},
    {"Extended", do_whoami, LDAP_PROTOCOL_ERROR},
    {"SaslBind", do_sasl_bind, LDAP_AUTH_METHOD_NOT_SUPPORTED},
    {"OtherBase", do_other_base, LDAP_NO_SUCH_OBJECT},
};

INSTANTIATE_TEST_SUITE_P(LdapFix, OtherOperations, ::testing::ValuesIn(kOpCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(LdapFixSearch, HonoursScopeAttributeListAndTypesOnly) {
    LdapFix fx;
    LdapClient cl(fx.port());
    ASSERT_EQ(cl.bind(kAnswerSecs).got, 1);

    // The list mixes cases on purpose. Attribute names ignore case in LDAP, and the client stores
    // them in lower case, so the lookups below use that form.
    SearchReply some = cl.search(kAnswerSecs, "cn=monitor", LDAP_SCOPE_BASE,
                                 {"opscompleted", "CurrentConnections"});
    EXPECT_EQ(some.attrs.size(), 2u);
    EXPECT_TRUE(some.has("opscompleted"));
    EXPECT_TRUE(some.has("currentconnections"));

    // "1.1" is LDAP's way to ask for no attributes: the entry comes back with its name alone.
    SearchReply none = cl.search(kAnswerSecs, "cn=monitor", LDAP_SCOPE_BASE, {"1.1"});
    EXPECT_EQ(none.entries, 1);
    EXPECT_TRUE(none.attrs.empty());

    SearchReply all = cl.search(kAnswerSecs, "cn=monitor", LDAP_SCOPE_BASE, {"*"});
    EXPECT_TRUE(all.has("cn"));
    EXPECT_TRUE(all.has("objectclass"));

    // Checks two things at once: the base matches despite its case and spaces, and the last
    // argument asks for types without values, so the name is present with an empty list.
    SearchReply types = cl.search(kAnswerSecs, "CN = Monitor", LDAP_SCOPE_BASE, {}, 1);
    ASSERT_TRUE(types.has("opscompleted"));
    EXPECT_TRUE(types.attrs["opscompleted"].empty());

    // A subtree search includes the base itself. One level down covers only its children, and
    // there are none, which is a success with 0 entries and not an error.
    EXPECT_EQ(cl.search(kAnswerSecs, "cn=monitor", LDAP_SCOPE_SUBTREE).entries, 1);
    SearchReply one = cl.search(kAnswerSecs, "cn=monitor", LDAP_SCOPE_ONELEVEL);
    EXPECT_EQ(one.rc, LDAP_SUCCESS);
    EXPECT_EQ(one.entries, 0);
}

// ---------------------------------------------------------------------------
// Malformed input: the offending connection is closed, the server goes on.

int connect_raw(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && connect(fd, (struct sockaddr *)&sa, sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool send_all(int fd, const std::string &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // send may take only part of the data, so the loop goes on from done. MSG_NOSIGNAL turns a
        // closed peer into an error return; the default SIGPIPE would end the whole test program.
        ssize_t w = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (w <= 0)
            return false;
        done += (size_t)w;
    }
    return true;
}

// True when the peer closes FD within the bound (what it sent before is
// read and thrown away).
bool closed_by_peer(int fd, int ms = 20000) {
    for (int waited = 0; waited <= ms; waited += 50) {
        struct pollfd p = {fd, POLLIN, 0};
        // Each round counts as 50 ms even if data arrives sooner, so a peer that keeps sending is
        // given up on earlier than the bound says.
        if (poll(&p, 1, 50) > 0) {
            char buf[4096];
            ssize_t got = recv(fd, buf, sizeof buf, 0);
            // A peer that closes with our bytes still unread resets the connection instead of
            // ending it in order, so both count as closed.
            if (got == 0 || (got < 0 && errno == ECONNRESET))
                return true;
        }
    }
    return false;
}

struct BadInput {
    const char *name;
    std::string bytes;
};

void PrintTo(const BadInput &c, std::ostream *os) {
    *os << c.name;
}

class MalformedInput : public ::testing::TestWithParam<BadInput> {};

TEST_P(MalformedInput, ClosesThatConnectionOnly) {
    LdapFix fx;
    LdapClient other(fx.port());
    // Bound before the bad bytes are sent, so this client is connected when they arrive and would
    // notice if the server dropped more than the offender.
    ASSERT_EQ(other.bind(kAnswerSecs).got, 1);
    int fd = connect_raw(fx.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, GetParam().bytes));
    // The test sends nothing more and keeps its own end open, so a server that waited for further
    // bytes would fail here after 20 seconds.
    EXPECT_TRUE(closed_by_peer(fd));
    close(fd);
    EXPECT_EQ(other.search(kAnswerSecs).rc, LDAP_SUCCESS);
    EXPECT_EQ(orchtest::probe_once(fx.port()).rc, LDAP_SUCCESS);
}

// Takes ints because values above 0x7f do not fit a signed char in a braced list. Appending one by
// one also keeps zero bytes, at which a string built from a literal would end.
std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int c : b)
        s += (char)c;
    return s;
}

const BadInput kBadInputs[] = {
    {"NotASequence", bytes({0x04, 0x03, 'a', 'b', 'c'})},
    {"IndefiniteLength", bytes({0x30, 0x80, 0x02, 0x01, 0x01, 0x00, 0x00})},
    {"LengthOfFiveBytes", bytes({0x30, 0x85, 0x01, 0x00, 0x00, 0x00, 0x00})},
    {"LargerThanTheLimit", bytes({0x30, 0x84, 0x7f, 0xff, 0xff, 0xff, 0x02})},
    {"NoOperation", bytes({0x30, 0x03, 0x02, 0x01, 0x01})},
    {"UnknownOperation", bytes({0x30, 0x05, 0x02, 0x01, 0x01, 0x5e, 0x00})},
    {"MessageIdTooLong",
     bytes({0x30, 0x0e, 0x02, 0x0a, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0x42, 0x00})},
    {"BindWithoutCredentials",
     bytes({0x30, 0x0a, 0x02, 0x01, 0x01, 0x60, 0x05, 0x02, 0x01, 0x03, 0x04, 0x00})},
    {"SearchCutShort", bytes({0x30, 0x07, 0x02, 0x01, 0x01, 0x63, 0x10, 0x04, 0x00})},
};

INSTANTIATE_TEST_SUITE_P(LdapFix, MalformedInput, ::testing::ValuesIn(kBadInputs),
                         [](const auto &info) { return std::string(info.param.name); });

// Random messages behind a valid outer frame reach every decoding step.
TEST(LdapFixRobustness, SurvivesRandomMessages) {
    LdapFix fx;
    // A fixed seed gives the same messages on each run, so a failure can be repeated.
    std::mt19937 rng(20240611);
    const int first_bytes[] = {0x02, 0x60, 0x63, 0x42, 0x66, 0x77, 0x04, 0x30};
    for (int i = 0; i < 300; ++i) {
        int fd = connect_raw(fx.port());
        ASSERT_GE(fd, 0);
        std::string body = bytes({0x02, 0x01, (int)(rng() % 128)});
        body += (char)first_bytes[rng() % 8];
        // The body is 3 bytes of message id, one chosen byte and at most 99 random ones, 103 in
        // all. That is below 128, so its length fits in the single length byte of the outer frame.
        size_t n = rng() % 100;
        for (size_t k = 0; k < n; ++k)
            body += (char)(rng() % 256);
        std::string msg = bytes({0x30, (int)body.size()}) + body;
        // The result is ignored: the server may hang up at any point, and only its survival is
        // judged.
        send_all(fd, msg);
        close(fd);
    }
    EXPECT_EQ(orchtest::probe_once(fx.port()).rc, LDAP_SUCCESS);
    // The 300 raw connections and the probe just before. Each one counts, even if it was closed
    // straight after sending.
    EXPECT_EQ(fx.stats().total, 301);
}

std::string search_request(int msgid) {
    BerElement *b = ber_alloc_t(LBER_USE_DER);
    // In this format a t sets the tag of the element that follows it. The empty braces at the end
    // are the attribute list, so no particular attributes are requested.
    ber_printf(b, "{it{seeiibts{}}}", (ber_int_t)msgid, (ber_tag_t)0x63, "cn=monitor", (ber_int_t)0,
               (ber_int_t)0, (ber_int_t)0, (ber_int_t)0, (ber_int_t)0, (ber_tag_t)0x87,
               "objectClass");
    struct berval bv;
    // The 0 asks for no copy: bv points into b's own buffer, so the string has to be built before
    // b is freed.
    ber_flatten2(b, &bv, 0);
    std::string s(bv.bv_val, bv.bv_len);
    ber_free(b, 1);
    return s;
}

TEST(LdapFixRobustness, DropsAClientThatNeverReads) {
    LdapFix fx;
    int fd = connect_raw(fx.port());
    ASSERT_GE(fd, 0);
    // Built in full beforehand, so that the sending is not slowed down by the encoding.
    std::string flood;
    for (int i = 1; i <= 60000; ++i)
        flood += search_request(i);
    // The server reads all of it; the answers, about ten times as large,
    // pile up unread.
    send_all(fd, flood);
    // Reaching 0 is the server's doing, as our end stays open until after this check.
    EXPECT_TRUE(eventually([&] { return fx.stats().connections == 0; }));
    close(fd);
    EXPECT_EQ(orchtest::probe_once(fx.port()).rc, LDAP_SUCCESS);
}

// ---------------------------------------------------------------------------
// The command line and the end of the server.

struct CliCase {
    const char *name;
    std::vector<std::string> args;
    int status;
};

void PrintTo(const CliCase &c, std::ostream *os) {
    *os << c.name;
}

class CommandLine : public ::testing::TestWithParam<CliCase> {};

TEST_P(CommandLine, ExitsWithItsDocumentedStatus) {
    std::vector<std::string> argv = {orchtest::bin("ldapfix")};
    argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
    orchtest::RunResult r = orchtest::run(argv);
    EXPECT_EQ(r.status, GetParam().status) << r.err;
    // Status 2 must come with the usage text on standard error, so that the user learns what was
    // wrong.
    if (r.status == 2) {
        EXPECT_NE(r.err.find("usage:"), std::string::npos);
    }
}

// 65536 is one past the highest port number, 65535. "localhost" is refused because the address has
// to be numeric, and "-m" stands alone to leave its value out.
const CliCase kCliCases[] = {
    {"Help", {"-h"}, 0},
    {"UnknownMode", {"-m", "bogus"}, 2},
    {"CodeOutOfRange", {"-m", "code=300"}, 2},
    {"PortOutOfRange", {"-p", "65536"}, 2},
    {"PortNotANumber", {"-p", "ldap"}, 2},
    {"BadAddress", {"-a", "localhost"}, 2},
    {"UnknownOption", {"-x"}, 2},
    {"MissingValue", {"-m"}, 2},
    {"Operand", {"extra"}, 2},
    // Standard input is empty: the server starts and ends at once.
    {"EndOfInput", {"-m", "delay=10"}, 0},
};

INSTANTIATE_TEST_SUITE_P(LdapFix, CommandLine, ::testing::ValuesIn(kCliCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(LdapFixLifecycle, HelpNamesEveryMode) {
    orchtest::RunResult r = orchtest::run({orchtest::bin("ldapfix"), "-h"});
    // Looks at standard output, not standard error, since help that was asked for is not a
    // failure.
    for (const char *m :
         {"healthy", "frozen", "no-opscompleted", "no-currentconnections", "no-objectclass",
          "no-entry", "busy", "code=N", "delay=N", "silent", "close", "reject-bind"})
        EXPECT_NE(r.out.find(m), std::string::npos) << m;
}

TEST(LdapFixLifecycle, ABusyPortIsAFailure) {
    LdapFix fx;
    orchtest::RunResult r =
        orchtest::run({orchtest::bin("ldapfix"), "-p", std::to_string(fx.port())});
    // A port already in use is status 1, apart from the 2 of a wrong command line: the arguments
    // were fine, but the system refused.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot listen"), std::string::npos) << r.err;
}

TEST(LdapFixLifecycle, PrintsItsPortFirstAndEndsOnQuit) {
    // The second stat comes after quit and must go unanswered; the exact comparison below would
    // fail on another line.
    orchtest::RunResult r = orchtest::run({orchtest::bin("ldapfix")}, {}, "stat\nquit\nstat\n");
    EXPECT_EQ(r.status, 0);
    size_t nl = r.out.find('\n');
    ASSERT_NE(nl, std::string::npos);
    // No port was asked for, so the server takes a free one and reports it; a caller has to read
    // this line before it can connect.
    EXPECT_GT(atoi(r.out.substr(0, nl).c_str()), 0);
    EXPECT_EQ(r.out.substr(nl + 1),
              "stat connections=0 total=0 opsinitiated=0 opscompleted=0 binds=0 searches=0\n");
}

TEST(LdapFixLifecycle, EndsOnSigtermWithConnectionsOpen) {
    auto fx = std::make_unique<LdapFix>("silent");
    LdapClient cl(fx->port());
    // In silent mode the bind goes unanswered, so the server is stopped with a connection open and
    // a request pending.
    EXPECT_EQ(cl.bind(1).got, 0);
    // Saved now, because the process is looked up after it has been stopped.
    pid_t pid = fx->pid();
    EXPECT_EQ(fx->stop(), 0);
    // Signal 0 sends nothing and only tests whether the pid exists. A zombie would still be found,
    // so stop must have reaped the process as well.
    EXPECT_EQ(kill(pid, 0), -1) << "still there";
}

// Detached (-n), as under a process monitor with standard input closed, it
// serves on until it is told to stop.
TEST(LdapFixLifecycle, DetachedItIgnoresTheEndOfInput) {
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    std::string prog = orchtest::bin("ldapfix");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        // Both pipe ends are close-on-exec, but a descriptor made by dup2 is not, so standard
        // output survives the exec and the originals do not.
        dup2(out[1], 1);
        execl(prog.c_str(), prog.c_str(), "-n", "-m", "busy", (char *)nullptr);
        // Reached only if exec fails. The parent then reads no line, and its port is 0.
        _exit(127);
    }
    close(out[1]);
    std::string first;
    char ch;
    // Reads byte by byte up to the newline. Waiting for the end of the output would hang, because
    // the server keeps running; a server that dies early ends the loop through read.
    while (first.find('\n') == std::string::npos && read(out[0], &ch, 1) == 1)
        first += ch;
    close(out[0]);
    int port = atoi(first.c_str());
    EXPECT_GT(port, 0);
    // A condition instead of an assertion, so that a bad port does not leave the test before the
    // child is killed and reaped below.
    if (port > 0) {
        EXPECT_EQ(orchtest::probe_once(port).rc, LDAP_BUSY);
    }
    kill(pid, SIGTERM);
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    // The server must catch SIGTERM and exit with 0. Death by the signal itself would leave
    // WIFEXITED false.
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
}

TEST(LdapFixLifecycle, VerboseWritesALinePerRequest) {
    LdapFix fx("healthy", {"-v"});
    ASSERT_EQ(orchtest::probe_once(fx.port()).rc, LDAP_SUCCESS);
    // The log is written by another process and may lag behind the reply. Its line about the
    // closed connection follows those of the requests, so once it is there the others are too.
    ASSERT_TRUE(eventually([&] { return fx.err_output().find("closed") != std::string::npos; }));
    std::string log = fx.err_output();
    // libldap binds with version 2 unless told otherwise, as the probe does.
    EXPECT_NE(log.find("bind version=2 -> 0"), std::string::npos) << log;
    EXPECT_NE(log.find("search of cn=monitor -> 0"), std::string::npos) << log;
}

// ---------------------------------------------------------------------------
// The command-line client of the Debian package ldap-utils.

TEST(LdapFixLdapsearch, ReadsTheMonitorEntry) {
    if (access("/usr/bin/ldapsearch", X_OK) != 0)
        GTEST_SKIP() << "ldapsearch is not installed (Debian package ldap-utils)";
    LdapFix fx;
    std::vector<std::string> argv = {"/usr/bin/ldapsearch",
                                     "-x",
                                     "-LLL",
                                     "-H",
                                     fx.uri(),
                                     "-b",
                                     "cn=monitor",
                                     "-s",
                                     "base",
                                     "(objectClass=*)",
                                     "currentconnections",
                                     "opscompleted"};
    // The tool is run as a separate process that makes its own connection, so nothing is shared
    // with the libldap state of this program.
    orchtest::RunResult r = orchtest::run(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    // -LLL leaves out comments and the version line, which makes an exact comparison possible. The
    // counters are 1 and 1: the tool's own connection, and its bind, which completed before the
    // search.
    EXPECT_EQ(r.out, "dn: cn=monitor\ncurrentconnections: 1\nopscompleted: 1\n\n");

    ASSERT_TRUE(fx.set_mode("busy"));
    r = orchtest::run(argv);
    // ldapsearch exits with the LDAP result code of the search, so the server's answer can be read
    // from the status.
    EXPECT_EQ(r.status, LDAP_BUSY) << r.err;
}

}  // namespace
