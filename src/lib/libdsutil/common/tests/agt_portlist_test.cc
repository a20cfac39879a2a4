// Port_list items, the protocol table and host addresses.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <syslog.h>

#include <string>
#include <vector>

#include "libdsutil.h"
#include "log_capture.h"

using agttest::LogCapture;

namespace {

// A list over texts that the test keeps alive.
struct List {
    // The order of ownership is texts, then ptrs, then list, each pointing into the one before.
    // None of them may change after construction: a grown or reassigned string can move its
    // characters and leave the pointer dangling.
    std::vector<std::string> texts;
    std::vector<char *> ptrs;
    agt_strarray_t list{};

    explicit List(std::vector<std::string> t) : texts(std::move(t)) {
        for (auto &s : texts)
            ptrs.push_back(s.data());
        list.count = (uint32_t)ptrs.size();
        // An empty list gets a null items pointer with count 0.
        list.items = ptrs.empty() ? nullptr : ptrs.data();
    }
};

// The result is in network byte order, the form in which the tests expect addr to be stored.
uint32_t ip(const char *dotted) {
    return inet_addr(dotted);
}

const char *kPrefix = "This list element in System property Port_list ";

// Builds the expected log line for a fault code. An unlisted code yields "?", so a comparison with
// a real message fails instead of passing by accident.
std::string message_for(int code, const std::string &text) {
    switch (code) {
        case AGT_PORTLIST_NO_PROTO:
            return kPrefix + ("is missing a protocol: " + text + ".");
        case AGT_PORTLIST_BAD_PROTO:
            return kPrefix + ("has an invalid protocol: " + text + ".");
        case AGT_PORTLIST_BAD_PORT:
            return kPrefix + ("has an invalid port number: " + text + ".");
        case AGT_PORTLIST_BAD_HOST:
            return kPrefix + ("has an invalid IP address (hostname): " + text + ".");
        default:
            return "?";
    }
}

}  // namespace

// One row of the table below. Failing rows stop after text and leave the rest at their defaults;
// addr is read only when host is set.
struct ItemCase {
    const char *name;
    std::string item;
    int code;          // 0: accepted
    std::string text;  // the part at fault
    int32_t port = 0;
    int32_t proto = 0;
    const char *host = nullptr;
    const char *addr = nullptr;
    friend void PrintTo(const ItemCase &c, std::ostream *os) { *os << c.name; }
};

class AgtPortItem : public ::testing::TestWithParam<ItemCase> {};

// Each row runs twice, first through the parser, which returns 0 or -1 and hands back the fault,
// then through the property's entry point, which returns 0 or 1 and logs it.
TEST_P(AgtPortItem, ParsesOrReportsTheFault) {
    const ItemCase &c = GetParam();
    List l({c.item});

    agt_port_list_t entry{};
    int code = -5;
    char *text = nullptr;
    int r = agt_parse_port_list(&l.list, 0, proto_names, &code, &text, &entry);
    if (c.code == 0) {
        ASSERT_EQ(r, 0) << "code " << code << " text " << (text ? text : "(null)");
        EXPECT_EQ(entry.port, c.port);
        EXPECT_EQ(entry.proto, c.proto);
        if (c.host != nullptr) {
            // These are assertions because the lines after them dereference host.
            ASSERT_EQ(entry.has_host, 1);
            ASSERT_NE(entry.host, nullptr);
            EXPECT_STREQ(entry.host->name, c.host);
            EXPECT_EQ(entry.host->addr, ip(c.addr));
        } else {
            EXPECT_EQ(entry.has_host, 0);
            EXPECT_EQ(entry.host, nullptr);
        }
        // The entry itself is on the stack, so only its host block is released; for a row without
        // a host this is free(nullptr), which does nothing.
        free(entry.host);
    } else {
        ASSERT_EQ(r, -1);
        EXPECT_EQ(code, c.code);
        ASSERT_NE(text, nullptr);
        // c.text is a std::string, so this compares characters, not pointers.
        EXPECT_EQ(text, c.text);
        // On failure the text belongs to the caller and is released with free.
        free(text);
        EXPECT_EQ(entry.host, nullptr);  // nothing half-stored
    }

    // The same item through the property's entry point: result and message.
    LogCapture log;
    // Starts as a non-null dummy so that the null check in the failing branch proves the function
    // cleared the pointer itself.
    agt_port_list_t *ports = reinterpret_cast<agt_port_list_t *>(0x1);
    int pr = agt_process_r_sys_prop_port_list(&l.list, l.ptrs[0], 0, &ports);
    if (c.code == 0) {
        ASSERT_EQ(pr, 0);
        ASSERT_NE(ports, nullptr);
        EXPECT_EQ(ports[0].port, c.port);
        // The array carries no length, so the number of entries has to be passed in.
        agt_free_port_list(ports, 1);
        EXPECT_TRUE(log.texts_at(LOG_ERR).empty());
    } else {
        EXPECT_EQ(pr, 1);
        EXPECT_EQ(ports, nullptr);
        auto errors = log.texts_at(LOG_ERR);
        ASSERT_FALSE(errors.empty());
        // Only the last error is compared, because a host that cannot be resolved makes the
        // resolver log its own errors first.
        EXPECT_EQ(errors.back(), message_for(c.code, c.text));
        EXPECT_EQ(log.count(errors.back()), 1);
    }
}

// One character more than the 255 that the host field can hold.
const std::string kLongHost(256, 'h');

INSTANTIATE_TEST_SUITE_P(
    Items, AgtPortItem,
    ::testing::Values(
        ItemCase{"tcp", "389/tcp", 0, "", 389, 6},
        ItemCase{"protocol_any_case", "636/TCP", 0, "", 636, 6},
        ItemCase{"udp", "53/udp", 0, "", 53, 17}, ItemCase{"plus_sign", "+389/tcp", 0, "", 389, 6},
        ItemCase{"leading_blank", " 389/tcp", 0, "", 389, 6},
        ItemCase{"beyond_tcp_ports", "70000/tcp", 0, "", 70000, 6},
        ItemCase{"numeric_host", "10.1.2.3/389/tcp", 0, "", 389, 6, "10.1.2.3", "10.1.2.3"},
        ItemCase{"named_host", "localhost/389/tcp", 0, "", 389, 6, "localhost", "127.0.0.1"},
        ItemCase{"unknown_protocol", "389/sctp", AGT_PORTLIST_BAD_PROTO, "sctp"},
        ItemCase{"empty_protocol", "389/", AGT_PORTLIST_BAD_PROTO, ""},
        ItemCase{"no_protocol", "389", AGT_PORTLIST_NO_PROTO, "389"},
        ItemCase{"empty_item", "", AGT_PORTLIST_NO_PROTO, ""},
        ItemCase{"empty_port", "/tcp", AGT_PORTLIST_BAD_PORT, ""},
        ItemCase{"zero", "0/tcp", AGT_PORTLIST_BAD_PORT, "0"},
        ItemCase{"negative", "-5/tcp", AGT_PORTLIST_BAD_PORT, "-5"},
        ItemCase{"trailing_letter", "38x/tcp", AGT_PORTLIST_BAD_PORT, "38x"},
        ItemCase{"trailing_blank", "389 /tcp", AGT_PORTLIST_BAD_PORT, "389 "},
        ItemCase{"beyond_32_bits", "4294967685/tcp", AGT_PORTLIST_BAD_PORT, "4294967685"},
        ItemCase{"range_error", "99999999999999999999/tcp", AGT_PORTLIST_BAD_PORT,
                 "99999999999999999999"},
        ItemCase{"slash_in_port", "10.1.2.3/b/389/tcp", AGT_PORTLIST_BAD_PORT, "b/389"},
        ItemCase{"unresolvable_host", "bad host/389/tcp", AGT_PORTLIST_BAD_HOST, "bad host"},
        ItemCase{"host_too_long", kLongHost + "/389/tcp", AGT_PORTLIST_BAD_HOST, kLongHost}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(AgtPortList, HostOf255CharactersIsKeptWhole) {
    // 255 characters fit the host field; the numeric form with leading zeros
    // (octal 03) needs no lookup.
    std::string host = "10.1.2." + std::string(247, '0') + "3";
    // 7 characters of prefix, 247 zeros and the final 3 make 255.
    ASSERT_EQ(host.size(), 255u);
    List l({host + "/389/tcp"});
    agt_port_list_t *ports = nullptr;
    ASSERT_EQ(agt_process_r_sys_prop_port_list(&l.list, l.ptrs[0], 0, &ports), 0);
    ASSERT_NE(ports, nullptr);
    // The name is kept as written, leading zeros included, while addr holds the converted address.
    EXPECT_EQ(std::string(ports[0].host->name), host);
    EXPECT_EQ(ports[0].host->addr, ip("10.1.2.3"));
    agt_free_port_list(ports, 1);
}

TEST(AgtPortList, ListsOfSeveralItems) {
    List good({"389/tcp", " 636/tcp", "localhost/53/udp"});
    agt_port_list_t *ports = nullptr;
    // The raw value names two items but the list holds three, and three entries come back: the
    // entries are built from the list.
    ASSERT_EQ(agt_process_r_sys_prop_port_list(&good.list, "389/tcp, 636/tcp", 0, &ports), 0);
    ASSERT_NE(ports, nullptr);
    EXPECT_EQ(ports[0].port, 389);
    EXPECT_EQ(ports[1].port, 636);
    EXPECT_EQ(ports[2].port, 53);
    EXPECT_EQ(ports[2].proto, 17);
    EXPECT_EQ(ports[2].host->addr, ip("127.0.0.1"));
    agt_free_port_list(ports, 3);

    // The empty piece of 389/tcp,,636/tcp is an item without a protocol.
    List gap({"389/tcp", "", "636/tcp"});
    LogCapture log;
    ports = nullptr;
    EXPECT_EQ(agt_process_r_sys_prop_port_list(&gap.list, "389/tcp,,636/tcp", 0, &ports), 1);
    // The valid first item does not survive the failure; the caller gets no partial array.
    EXPECT_EQ(ports, nullptr);
    EXPECT_EQ(log.texts_at(LOG_ERR), std::vector<std::string>{message_for(4, "")});
}

TEST(AgtPortList, ParseStopsAtTheFirstBadItemKeepingEarlierEntries) {
    // The third item has neither a valid port nor a valid protocol. The protocol is the fault
    // reported, so it is judged before the port.
    List l({"localhost/389/tcp", "636/tcp", "bad/x", "53/udp"});
    // The parser fills an array the caller provides. Its entries start zeroed, so port 0 below
    // marks those never filled.
    std::vector<agt_port_list_t> entries(4);
    int code = 0;
    char *text = nullptr;
    ASSERT_EQ(agt_parse_port_list(&l.list, 0, proto_names, &code, &text, entries.data()), -1);
    EXPECT_EQ(code, AGT_PORTLIST_BAD_PROTO);
    EXPECT_STREQ(text, "x");
    free(text);
    EXPECT_EQ(entries[0].port, 389);
    ASSERT_NE(entries[0].host, nullptr);
    EXPECT_EQ(entries[1].port, 636);
    EXPECT_EQ(entries[2].port, 0);
    EXPECT_EQ(entries[3].port, 0);
    // After a failure the hosts of earlier entries are still the caller's to free; here only the
    // first entry has one.
    free(entries[0].host);
}

TEST(AgtPortList, EmptyListFailsOnlyWhenScalable) {
    agt_strarray_t empty{};
    int code = 0;
    char *text = nullptr;
    // A null entry array is fine here because there is nothing to store.
    EXPECT_EQ(agt_parse_port_list(&empty, 0, proto_names, &code, &text, nullptr), 0);
    // A null list counts as empty, and the value 2 is accepted like 0; only 1 makes emptiness an
    // error.
    EXPECT_EQ(agt_parse_port_list(nullptr, 2, proto_names, &code, &text, nullptr), 0);
    EXPECT_EQ(agt_parse_port_list(&empty, 1, proto_names, &code, &text, nullptr), -1);
    EXPECT_EQ(code, AGT_PORTLIST_EMPTY);
    EXPECT_EQ(text, nullptr);

    LogCapture log;
    agt_port_list_t *ports = nullptr;
    EXPECT_EQ(agt_process_r_sys_prop_port_list(&empty, "", 1, &ports), 1);
    EXPECT_EQ(log.texts_at(LOG_ERR),
              std::vector<std::string>{"System property Port_list is empty."});
    EXPECT_EQ(agt_process_r_sys_prop_port_list(&empty, "", 0, &ports), 0);
    // Success with an empty list still yields no array, so a result of 0 alone does not mean ports
    // can be read.
    EXPECT_EQ(ports, nullptr);
}

TEST(AgtPortList, NullItemReportsTheWholeValue) {
    char *items[] = {nullptr};
    // One element whose pointer is null. This differs from an empty string, which is reported as
    // an item without a protocol.
    agt_strarray_t l{1, 0, items};
    LogCapture log;
    agt_port_list_t *ports = nullptr;
    EXPECT_EQ(agt_process_r_sys_prop_port_list(&l, "389/tcp,", 0, &ports), 1);
    // With no raw value to quote, the message prints the word NULL.
    EXPECT_EQ(agt_process_r_sys_prop_port_list(&l, nullptr, 0, &ports), 1);
    EXPECT_EQ(log.texts_at(LOG_ERR),
              (std::vector<std::string>{
                  "System property Port_list with value 389/tcp, has an empty list element.",
                  "System property Port_list with value NULL has an empty list element."}));
}

TEST(AgtPortList, UnresolvableHostIsReportedByTheResolverAndTheItem) {
    List l({"bad host/389/tcp"});
    LogCapture log;
    agt_port_list_t *ports = nullptr;
    EXPECT_EQ(agt_process_r_sys_prop_port_list(&l.list, l.ptrs[0], 0, &ports), 1);
    auto errors = log.texts_at(LOG_ERR);
    ASSERT_EQ(errors.size(), 3u);
    // rfind with position 0 tests for a prefix; the resolver's own reason follows the colon and is
    // left open.
    EXPECT_EQ(errors[0].rfind("Failed to retrieve the host information for bad host: ", 0), 0u);
    EXPECT_EQ(errors[1], "Conversion of hostnames failed.");
    EXPECT_EQ(errors[2], message_for(AGT_PORTLIST_BAD_HOST, "bad host"));
}

TEST(AgtPortList, SplitIsWrittenAtDebugLevelOne) {
    LogCapture log;
    // The level is a global shared by the tests, so it is set back to 0 before the check.
    agt_syslog_debuglevel = 1;
    List l({"10.1.2.3/389/tcp", "636/tcp"});
    agt_port_list_t *ports = nullptr;
    ASSERT_EQ(agt_process_r_sys_prop_port_list(&l.list, "", 0, &ports), 0);
    agt_free_port_list(ports, 2);
    agt_syslog_debuglevel = 0;
    // One line per item, in list order, with NULL standing in for an absent host.
    EXPECT_EQ(log.texts_at(LOG_DEBUG), (std::vector<std::string>{"IP = 10.1.2.3 and port = 389",
                                                                 "IP = NULL and port = 636"}));
}

TEST(AgtStringToCode, MatchesNamesIgnoringCase) {
    EXPECT_EQ(string_to_code("tcp", proto_names), 6);
    EXPECT_EQ(string_to_code("TCP", proto_names), 6);
    EXPECT_EQ(string_to_code("Udp", proto_names), 17);
    EXPECT_EQ(string_to_code("icmp", proto_names), -1);
    EXPECT_EQ(string_to_code("", proto_names), -1);
    // The whole name has to match, so a trailing blank is enough to miss.
    EXPECT_EQ(string_to_code("tcp ", proto_names), -1);
    EXPECT_EQ(string_to_code(nullptr, proto_names), -1);
}

TEST(AgtHostAddress, NumericNamedAndFailing) {
    uint32_t a = 0;
    EXPECT_EQ(agt_dotted_decimal_to_hostip("10.1.2.3", &a), 0);
    EXPECT_EQ(a, ip("10.1.2.3"));
    EXPECT_EQ(agt_dotted_decimal_to_hostip("localhost", &a), 0);
    EXPECT_EQ(a, ip("127.0.0.1"));
    // All ones is inet_addr's failure value; the resolver then reads it.
    a = 0;
    EXPECT_EQ(agt_dotted_decimal_to_hostip("255.255.255.255", &a), 0);
    EXPECT_EQ(a, 0xffffffffu);

    // Capture starts after the successful lookups, so the list below covers just the three failing
    // calls, and both null arguments give the same message.
    LogCapture log;
    EXPECT_EQ(agt_dotted_decimal_to_hostip("bad host", &a), -1);
    EXPECT_EQ(agt_dotted_decimal_to_hostip(nullptr, &a), -1);
    EXPECT_EQ(agt_dotted_decimal_to_hostip("10.1.2.3", nullptr), -1);
    EXPECT_EQ(log.texts_at(LOG_ERR),
              (std::vector<std::string>{
                  "Failed to retrieve the host information for bad host: Name or service not "
                  "known.",
                  "INTERNAL ERROR: Conversion of host names failed;NULL value passed for hostname "
                  "or IP address.",
                  "INTERNAL ERROR: Conversion of host names failed;NULL value passed for hostname "
                  "or IP address."}));
}
