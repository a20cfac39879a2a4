/*
 * The least program that uses libldap: it is linked with it and parses an
 * LDAP URL, so that the dynamic loader maps and relocates the library as it
 * does for the agent's methods.  Their start-up is measured against it.
 */
#include <ldap.h>

int main(void) {
    LDAPURLDesc *url = 0;
    if (ldap_url_parse("ldap://127.0.0.1:389", &url) != 0)
        return 1;
    ldap_free_urldesc(url);
    return 0;
}
