/*
 * Wraps one libldap handle per client and turns its replies into plain structs that own their
 * data, so nothing in them points into a freed message. A caller binds first and then searches on
 * the same connection; probe_once does both on a connection of its own and reports a failed bind
 * through the search's rc. With a null handle, bind and search return their defaults of -1.
 */
#include "ldap_client.h"

#include <stdlib.h>
#include <sys/time.h>

#include <algorithm>

namespace orchtest {

long SearchReply::number(const std::string &name) const {
    auto it = attrs.find(name);
    // A types-only search leaves a name without values, which counts as absent here although has()
    // finds it.
    if (it == attrs.end() || it->second.empty())
        return -1;
    return atoi(it->second[0].c_str());
}

LdapClient::LdapClient(int port, const char *host) {
    ld_ = ldap_init(host, port);
}

LdapClient::~LdapClient() {
    unbind();
}

void LdapClient::unbind() {
    if (ld_ != nullptr)
        ldap_unbind(ld_);
    // Makes a second call harmless, including the one from the destructor.
    ld_ = nullptr;
}

BindReply LdapClient::bind(int seconds) {
    BindReply r;
    if (ld_ == nullptr)
        return r;
    int msgid = ldap_simple_bind(ld_, "", "");
    if (msgid == -1) {
        ldap_get_option(ld_, LDAP_OPT_RESULT_CODE, &r.code);
        return r;
    }
    struct timeval tv = {seconds, 0};
    LDAPMessage *res = nullptr;
    r.got = ldap_result(ld_, msgid, 1, &tv, &res);
    if (r.got > 0) {
        // On success ldap_result returns the message type, not 1, so it is folded into the
        // documented value.
        r.got = 1;
        int code = -1;
        if (ldap_parse_result(ld_, res, &code, nullptr, nullptr, nullptr, nullptr, 0) ==
            LDAP_SUCCESS)
            r.code = code;
    } else if (r.got < 0) {
        ldap_get_option(ld_, LDAP_OPT_RESULT_CODE, &r.code);
    }
    if (res != nullptr)
        ldap_msgfree(res);
    return r;
}

SearchReply LdapClient::search(int seconds, const char *base, int scope,
                               const std::vector<std::string> &attrs, int attrsonly) {
    SearchReply r;
    if (ld_ == nullptr)
        return r;
    std::vector<char *> names;
    for (const auto &a : attrs)
        names.push_back(const_cast<char *>(a.c_str()));
    // libldap expects a null-terminated array. The pointers borrow from attrs, which outlives the
    // call.
    names.push_back(nullptr);
    struct timeval tv = {seconds, 0};
    LDAPMessage *res = nullptr;
    r.rc = ldap_search_st(ld_, base, scope, "objectClass=*", attrs.empty() ? nullptr : names.data(),
                          attrsonly, &tv, &res);
    // The test is on res, not rc: an error result from the server may still bring a message that
    // has to be freed.
    if (res == nullptr)
        return r;
    r.entries = ldap_count_entries(ld_, res);
    LDAPMessage *e = ldap_first_entry(ld_, res);
    if (e != nullptr) {
        BerElement *ber = nullptr;
        for (char *a = ldap_first_attribute(ld_, e, &ber); a != nullptr;
             a = ldap_next_attribute(ld_, e, ber)) {
            std::string name = a;
            std::transform(name.begin(), name.end(), name.begin(), ::tolower);
            // Creates the entry even when no values follow, so has() works for types-only replies.
            std::vector<std::string> &vals = r.attrs[name];
            struct berval **bv = ldap_get_values_len(ld_, e, a);
            for (int i = 0; bv != nullptr && bv[i] != nullptr; ++i)
                vals.emplace_back(bv[i]->bv_val, bv[i]->bv_len);
            ldap_value_free_len(bv);
            ldap_memfree(a);
        }
        // The 0 leaves the buffer alone, since it belongs to the message freed below.
        if (ber != nullptr)
            ber_free(ber, 0);
    }
    ldap_msgfree(res);
    return r;
}

SearchReply probe_once(int port, int seconds) {
    LdapClient c(port);
    BindReply b = c.bind(seconds);
    if (b.got != 1) {
        SearchReply r;
        r.rc = b.code;
        return r;
    }
    return c.search(seconds);
}

}  // namespace orchtest
