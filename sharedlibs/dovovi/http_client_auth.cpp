// http_client: Authorization values (Basic, Digest with MD5 and MD5-sess
// and qop "auth", or a ready token) and the challenges they answer.
//
// The user name and password reach the socket only inside the
// Authorization value; intermediate copies are overwritten before their
// memory is released.
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include "dovovi_alloc.h"
#include "http_client.h"
#include "http_client_internal.h"
#include "http_misc.h"
#include "zelhmac.h"

namespace dovovi {

namespace {

// The last nonce count text (GetNonceCountString).
char g_nonce_count_text[16];

// True when token is an element of the comma-separated list value: at its
// start or right after a ',', and followed by ',' or the end.  Case and
// blanks count, so "auth" is not an element of "auth-int, auth".
bool auth_list_has_token(const char *value, const char *token) {
    size_t n = strlen(token);
    for (const char *p = value; (p = strstr(p, token)) != nullptr; p++) {
        bool at_start = p == value || p[-1] == ',';
        if (at_start && (p[n] == ',' || p[n] == '\0'))
            return true;
    }
    return false;
}

}  // namespace

void http_client::request_set_authtoken(const char *token) {
    wipe_string(authtoken);
    DV_FREE(authtoken);
    authtoken = token ? DV_STRDUP(token) : nullptr;
}

void http_client::ParseServerAuthHeader(const char *value) {
    auto clear_challenge = [this]() {
        str___clear_text(&nonce);
        str___clear_text(&realm);
        str___clear_text(&opaque);
        str___clear_text(&algorithm);
    };
    clear_challenge();
    if (!value)
        return;
    // GetToken reads through the cursor without writing to the text.
    char *cursor = const_cast<char *>(value);
    char *scheme = GetToken(&cursor);
    if (!scheme)
        return;
    bool is_basic;
    if (strcasecmp(scheme, "Digest") == 0)
        is_basic = false;
    else if (strcasecmp(scheme, "Basic") == 0)
        is_basic = true;
    else
        return;
    basic_auth = is_basic;

    while (char *token = GetToken(&cursor)) {
        char *name = nullptr;
        char *v = nullptr;
        if (SplitToken(token, &name, &v) != 1)
            continue;
        if (strcmp(name, "realm") == 0) {
            str___set_text(&realm, v);
        } else if (strcmp(name, "nonce") == 0) {
            str___set_text(&nonce, v);
        } else if (strcmp(name, "opaque") == 0) {
            str___set_text(&opaque, v);
        } else if (strcmp(name, "qop") == 0) {
            if (!auth_list_has_token(v, "auth")) {
                clear_challenge();
                return;
            }
        } else if (strcmp(name, "algorithm") == 0) {
            if (auth_list_has_token(v, "MD5")) {
                str___set_text(&algorithm, "MD5");
            } else if (auth_list_has_token(v, "MD5-sess")) {
                str___set_text(&algorithm, "MD5-sess");
            } else {
                clear_challenge();
                return;
            }
        }
    }
    if (is_basic)
        return;
    if (!nonce || !realm)
        clear_challenge();
    else if (!algorithm)
        str___set_text(&algorithm, "MD5");
}

char *http_client::GetNonceCountString() {
    snprintf(g_nonce_count_text, sizeof g_nonce_count_text, "%08x", (unsigned int)nonce_count);
    return g_nonce_count_text;
}

char *http_client::CalcAuthHeader() {
    if (username && password) {
        if (basic_auth) {
            char *plain = nullptr;
            cstr_asprintf(&plain, "%s:%s", username, password);
            if (!plain)
                return nullptr;
            size_t plain_len = strlen(plain);
            size_t size = cbase64_encode_size(0, plain_len, 0, 0);
            char *encoded = size ? static_cast<char *>(DV_MALLOC(size)) : nullptr;
            bool ok = encoded && cbase64_encode(0, encoded, size, plain, plain_len, 0, 0) == size;
            wipe_secret(plain, plain_len);
            DV_FREE(plain);
            char *value = nullptr;
            if (ok)
                cstr_asprintf(&value, "Basic %s", encoded);
            if (encoded) {
                wipe_secret(encoded, size);
                DV_FREE(encoded);
            }
            return value;
        }
        if (nonce && algorithm && realm) {
            if (nonce_count == 0)
                MakeNonce(cnonce, sizeof cnonce);
            nonce_count++;
            char nc[16];
            snprintf(nc, sizeof nc, "%s", GetNonceCountString());
            const char *method_text = GetRequestMethodString();
            if (!method_text)
                method_text = "PUT";
            const char *request_uri = uri ? uri : "";
            char response[HASHHEXLEN + 1];
            digest_calc_response(nonce, cnonce, username, realm, password, algorithm, nc, method_text, request_uri,
                                 response);
            char *value = nullptr;
            if (opaque)
                cstr_asprintf(&value,
                              "Digest username=\"%s\", realm=\"%s\", nonce=\"%s\", uri=\"%s\", "
                              "qop=auth, nc=%s, cnonce=\"%s\", response=\"%s\", opaque=\"%s\", "
                              "algorithm=%s",
                              username, realm, nonce, request_uri, nc, cnonce, response, opaque, algorithm);
            else
                cstr_asprintf(&value,
                              "Digest username=\"%s\", realm=\"%s\", nonce=\"%s\", uri=\"%s\", "
                              "qop=auth, nc=%s, cnonce=\"%s\", response=\"%s\", algorithm=%s",
                              username, realm, nonce, request_uri, nc, cnonce, response, algorithm);
            return value;
        }
    }
    return authtoken ? DV_STRDUP(authtoken) : nullptr;
}

}  // namespace dovovi

void MakeNonce(char *buffer, unsigned long size) {
    if (!buffer || size <= 32)
        return;
    int64_t now = (int64_t)time(nullptr);
    uint32_t r = utillib_random();
    unsigned char digest[HASHLEN];
    HASH_CTX ctx;
    unsigned int len = 0;
    bool ok = HASH_Init(&ctx, MD5_Environ()) == 0;
    ok = ok && HASH_Update(&ctx, &now, sizeof now) == 0 && HASH_Update(&ctx, &r, sizeof r) == 0;
    if (ctx.impl)
        ok = HASH_Final(&ctx, digest, &len) == 0 && ok;
    if (!ok) {
        // No hash: the random source alone still gives an unpredictable
        // nonce.
        for (int i = 0; i < HASHLEN; i += 4) {
            uint32_t v = utillib_random();
            memcpy(digest + i, &v, 4);
        }
    }
    CvtHex(digest, buffer);
    buffer[16] = '\0';
}

int digest_calc_response(const char *nonce, const char *cnonce, const char *username, const char *realm,
                         const char *password, const char *algorithm, const char *nonce_count, const char *method,
                         const char *uri, char *response) {
    HASHHEX ha1;
    DigestCalcHA1(algorithm, username, realm, password, nonce, cnonce, ha1);
    DigestCalcResponse(ha1, nonce, nonce_count, cnonce, "auth", method, uri, nullptr, response);
    dovovi::wipe_secret(ha1, sizeof ha1);
    return 0;
}
