// An LDAP client for the fixtures' tests, driving OpenLDAP's libldap the way
// the agent's health probe does: ldap_init, an anonymous ldap_simple_bind
// whose reply is awaited with ldap_result, then ldap_search_st of cn=monitor.
#ifndef ORCH_LDAP_CLIENT_H
#define ORCH_LDAP_CLIENT_H

#define LDAP_DEPRECATED 1
#include <ldap.h>

#include <map>
#include <string>
#include <vector>

namespace orchtest {

struct BindReply {
    int got = -1;   // ldap_result: 1 a reply, 0 time-out, -1 error
    int code = -1;  // the reply's result code, or the connection's error number
};

struct SearchReply {
    int rc = -1;      // what ldap_search_st returned
    int entries = 0;  // entries in the reply
    // Attributes of the first entry, names in lower case.
    std::map<std::string, std::vector<std::string>> attrs;

    bool has(const std::string &name) const { return attrs.count(name) != 0; }
    // atoi of the first value, as the probe reads it; -1 when absent.
    long number(const std::string &name) const;
};

class LdapClient {
   public:
    explicit LdapClient(int port, const char *host = "127.0.0.1");
    ~LdapClient();
    LdapClient(const LdapClient &) = delete;
    LdapClient &operator=(const LdapClient &) = delete;

    LDAP *ld() const { return ld_; }
    BindReply bind(int seconds);
    SearchReply search(int seconds, const char *base = "cn=monitor", int scope = LDAP_SCOPE_BASE,
                       const std::vector<std::string> &attrs = {}, int attrsonly = 0);
    // ldap_unbind now (later calls do nothing).
    void unbind();

   private:
    LDAP *ld_ = nullptr;
};

// Anonymous bind and a monitor search on a fresh connection: what a probe
// that has no kept connection does.
SearchReply probe_once(int port, int seconds = 10);

}  // namespace orchtest

#endif
