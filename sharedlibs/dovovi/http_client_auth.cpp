// http_client: Authorization values (Basic; Digest with MD5, MD5-sess,
// SHA-256 and SHA-256-sess, qop "auth" or the RFC 2069 form without qop; a
// ready token) and the challenges they answer.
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

// Strength of a challenge, the order in which challenges of one response
// are preferred.
enum : uint8_t { kRankNone = 0, kRankBasic = 1, kRankMd5 = 2, kRankSha256 = 3 };

// The Digest algorithms, strongest first; the stored text is the library's
// own constant, not the server's.
struct digest_algorithm {
    const char *name;
    uint8_t rank;
};
const digest_algorithm kAlgorithms[] = {
    {"SHA-256", kRankSha256},
    {"SHA-256-sess", kRankSha256},
    {"MD5", kRankMd5},
    {"MD5-sess", kRankMd5},
};

// True when token is an element of the comma-separated list value: at its
// start or after a ',', and followed by ',' or the end, blanks around the
// element allowed (RFC 9110 section 5.6.1).  Letters compare exactly, or
// without regard to case when nocase is set.
bool auth_list_has_token(const char *value, const char *token, bool nocase) {
    size_t n = strlen(token);
    const char *p = value;
    for (;;) {
        const char *end = p;
        while (*end && *end != ',')
            end++;
        const char *first = p, *last = end;
        trim_blanks(&first, &last);
        if ((size_t)(last - first) == n && (nocase ? strncasecmp(first, token, n) : strncmp(first, token, n)) == 0)
            return true;
        if (!*end)
            return false;
        p = end + 1;
    }
}

// What one challenge offers, read without storing anything.
struct challenge_scan {
    bool known_scheme = false;  // Basic or Digest
    bool basic = false;
    uint8_t rank = kRankNone;
    int failure = HTTP_AUTH_UNKNOWN_SCHEME;
    const char *algorithm = nullptr;  // one of kAlgorithms
    bool qop_auth = false;
    bool stale = false;
    bool opaque = false;
};

// Where a challenge read for keeps its values: the client's fields.
struct challenge_store {
    char **realm;
    char **nonce;
    char **opaque;
};

// Reads the challenge.  With store set, also keeps realm, nonce and opaque
// in the client (the caller has cleared them); a value that appears twice
// counts as its last.
void scan_challenge(const char *value, challenge_scan *out, const challenge_store *store) {
    if (!value)
        return;
    // GetToken reads through the cursor without writing to the text.
    char *cursor = const_cast<char *>(value);
    char *scheme = GetToken(&cursor);
    if (!scheme)
        return;
    if (strcasecmp(scheme, "Digest") == 0)
        out->basic = false;
    else if (strcasecmp(scheme, "Basic") == 0)
        out->basic = true;
    else
        return;
    out->known_scheme = true;
    bool has_nonce = false, has_realm = false, bad_qop = false, bad_algorithm = false, unread = false;
    while (char *token = GetToken(&cursor)) {
        char *name = nullptr;
        char *v = nullptr;
        if (SplitToken(token, &name, &v) != 1) {
            // Without '=' a token is skipped; with one, the copies could not
            // be had, and the challenge is not read whole.
            unread = unread || (token[0] != '=' && strchr(token, '=') != nullptr);
            continue;
        }
        if (strcmp(name, "realm") == 0) {
            has_realm = true;
            if (store)
                str___set_text(store->realm, v);
        } else if (strcmp(name, "nonce") == 0) {
            has_nonce = true;
            if (store)
                str___set_text(store->nonce, v);
        } else if (strcmp(name, "opaque") == 0) {
            out->opaque = true;
            if (store)
                str___set_text(store->opaque, v);
        } else if (strcmp(name, "qop") == 0) {
            out->qop_auth = auth_list_has_token(v, "auth", false);
            bad_qop = !out->qop_auth;
        } else if (strcmp(name, "algorithm") == 0) {
            out->algorithm = nullptr;
            for (const digest_algorithm &a : kAlgorithms)
                if (auth_list_has_token(v, a.name, true)) {
                    out->algorithm = a.name;
                    break;
                }
            bad_algorithm = out->algorithm == nullptr;
        } else if (strcmp(name, "stale") == 0) {
            out->stale = strcasecmp(v, "true") == 0;
        }
    }
    // GetToken stops early only when it had no buffer for a token.
    while (*cursor == ' ' || *cursor == '\t' || *cursor == ',' || *cursor == ';')
        cursor++;
    if (unread || *cursor) {
        out->failure = HTTP_AUTH_INCOMPLETE;
        return;
    }
    if (out->basic) {
        out->rank = kRankBasic;
        out->failure = HTTP_AUTH_OK;
        return;
    }
    if (bad_algorithm)
        out->failure = HTTP_AUTH_UNKNOWN_ALGORITHM;
    else if (bad_qop)
        out->failure = HTTP_AUTH_QOP_UNSUPPORTED;
    else if (!has_nonce || !has_realm)
        out->failure = HTTP_AUTH_INCOMPLETE;
    else
        out->failure = HTTP_AUTH_OK;
    if (out->failure != HTTP_AUTH_OK)
        return;
    if (!out->algorithm)
        out->algorithm = "MD5";
    for (const digest_algorithm &a : kAlgorithms)
        if (strcmp(a.name, out->algorithm) == 0)
            out->rank = a.rank;
}

bool is_sha256(const char *algorithm) { return strncasecmp(algorithm, "SHA-256", 7) == 0; }

bool is_sess(const char *algorithm) {
    size_t n = strlen(algorithm);
    return n > 5 && strcasecmp(algorithm + n - 5, "-sess") == 0;
}

// The lower-case hexadecimal SHA-256 of the fields joined by ':' into out
// (kDigestHexMax + 1 bytes); false (out empty) when the hash failed.
bool sha256_hex(const char *const *fields, size_t count, char *out) {
    out[0] = '\0';
    HASH_CTX ctx;
    bool ok = HASH_Init(&ctx, SHA256_Environ()) == 0;
    for (size_t i = 0; ok && i < count; i++) {
        if (i > 0)
            ok = HASH_Update(&ctx, ":", 1) == 0;
        size_t n = fields[i] ? strlen(fields[i]) : 0;
        if (ok && n)
            ok = HASH_Update(&ctx, fields[i], (unsigned int)n) == 0;
    }
    unsigned char digest[SHA256_HASHLEN];
    unsigned int len = 0;
    if (ctx.impl)
        ok = HASH_Final(&ctx, digest, &len) == 0 && ok;
    if (!ok || len != SHA256_HASHLEN)
        return false;
    static const char kDigits[] = "0123456789abcdef";
    for (unsigned int i = 0; i < len; i++) {
        out[2 * i] = kDigits[digest[i] >> 4];
        out[2 * i + 1] = kDigits[digest[i] & 15];
    }
    out[2 * len] = '\0';
    wipe_secret(digest, sizeof digest);
    return true;
}

}  // namespace

bool digest_response(const char *algorithm, bool with_qop, const char *nonce, const char *cnonce, const char *username,
                     const char *realm, const char *password, const char *nonce_count, const char *method,
                     const char *uri, char *response) {
    response[0] = '\0';
    const char *qop = with_qop ? "auth" : nullptr;
    if (!is_sha256(algorithm)) {
        // MD5 and MD5-sess: the platform's RFC 2617 computations.
        HASHHEX ha1;
        DigestCalcHA1(algorithm, username, realm, password, nonce, cnonce, ha1);
        DigestCalcResponse(ha1, nonce, nonce_count, cnonce, qop, method, uri, nullptr, response);
        wipe_secret(ha1, sizeof ha1);
        return response[0] != '\0';
    }
    // SHA-256 and SHA-256-sess (RFC 7616 section 3.4): the same steps with
    // SHA-256 in place of MD5.
    char ha1[kDigestHexMax + 1], ha2[kDigestHexMax + 1];
    const char *a1[] = {username, realm, password};
    bool ok = sha256_hex(a1, 3, ha1);
    if (ok && is_sess(algorithm)) {
        char inner[kDigestHexMax + 1];
        memcpy(inner, ha1, sizeof inner);
        const char *sess[] = {inner, nonce, cnonce};
        ok = sha256_hex(sess, 3, ha1);
        wipe_secret(inner, sizeof inner);
    }
    const char *a2[] = {method, uri};
    ok = ok && sha256_hex(a2, 2, ha2);
    if (ok && with_qop) {
        const char *r[] = {ha1, nonce, nonce_count, cnonce, qop, ha2};
        ok = sha256_hex(r, 6, response);
    } else if (ok) {
        const char *r[] = {ha1, nonce, ha2};
        ok = sha256_hex(r, 3, response);
    }
    wipe_secret(ha1, sizeof ha1);
    if (!ok)
        response[0] = '\0';
    return ok;
}

void http_client::request_set_authtoken(const char *token) {
    wipe_string(authtoken);
    DV_FREE(authtoken);
    authtoken = token ? DV_STRDUP(token) : nullptr;
}

void http_client::ParseServerAuthHeader(const char *value) {
    auto forget_challenge = [this]() {
        str___clear_text(&nonce);
        str___clear_text(&realm);
        str___clear_text(&opaque);
        str___clear_text(&algorithm);
    };
    // The nonce of the challenge before: a new one starts the count again.
    char *previous_nonce = nonce;
    nonce = nullptr;
    forget_challenge();
    challenge_scan scan;
    const challenge_store store = {&realm, &nonce, &opaque};
    scan_challenge(value, &scan, &store);
    if (scan.known_scheme)
        basic_auth = scan.basic;
    challenge_rank = scan.rank;
    auth_failure = scan.failure;
    auth_stale = scan.stale;
    digest_qop = scan.qop_auth;
    if (scan.rank == kRankNone) {
        // A challenge that cannot be answered leaves nothing behind.
        forget_challenge();
    } else if (!scan.basic) {
        str___set_text(&algorithm, scan.algorithm);
        if (!nonce || !realm || !algorithm || (scan.opaque && !opaque)) {
            // No memory for the copies: nothing to answer with.
            forget_challenge();
            challenge_rank = kRankNone;
            auth_failure = HTTP_AUTH_INCOMPLETE;
        }
    }
    if (!nonce || !previous_nonce || strcmp(nonce, previous_nonce) != 0)
        nonce_count = 0;
    str___clear_text(&previous_nonce);
}

void http_client::ParseFurtherServerAuthHeader(const char *value) {
    challenge_scan scan;
    scan_challenge(value, &scan, nullptr);
    if (scan.rank > challenge_rank) {
        ParseServerAuthHeader(value);
    } else if (challenge_rank == kRankNone && scan.known_scheme && !scan.basic &&
               auth_failure == HTTP_AUTH_UNKNOWN_SCHEME) {
        // Nothing answerable yet: a Digest challenge says more about why.
        auth_failure = scan.failure;
        basic_auth = false;
    }
}

bool http_client::CanAnswerChallenge() {
    if (challenge_rank == kRankNone) {
        if (auth_failure == HTTP_AUTH_OK)
            auth_failure = HTTP_AUTH_NO_CHALLENGE;
        return false;
    }
    if (!username || !password) {
        auth_failure = HTTP_AUTH_NO_CREDENTIALS;
        return false;
    }
    return true;
}

char *http_client::GetNonceCountString() {
    snprintf(g_nonce_count_text, sizeof g_nonce_count_text, "%08x", (unsigned int)nonce_count);
    return g_nonce_count_text;
}

bool http_client::AuthorizationDue() const {
    return username && password && (basic_auth || (nonce && algorithm && realm));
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
            // The count is per server nonce (ParseServerAuthHeader starts
            // it again for a new one), and with it the client nonce.
            if (nonce_count == 0)
                MakeNonce(cnonce, sizeof cnonce);
            nonce_count++;
            char nc[16];
            snprintf(nc, sizeof nc, "%s", GetNonceCountString());
            const char *method_text = GetRequestMethodString();
            if (!method_text)
                method_text = "PUT";
            const char *request_uri = uri ? uri : "";
            char response[kDigestHexMax + 1];
            if (!digest_response(algorithm, digest_qop, nonce, cnonce, username, realm, password, nc, method_text,
                                 request_uri, response))
                return nullptr;
            // With qop: nc and cnonce (RFC 2617 section 3.2.2).  Without:
            // the RFC 2069 form, which has neither, except that a -sess
            // algorithm needs the cnonce its H(A1) was made with.
            char counts[96] = "";
            if (digest_qop)
                snprintf(counts, sizeof counts, "qop=auth, nc=%s, cnonce=\"%s\", ", nc, cnonce);
            else if (is_sess(algorithm))
                snprintf(counts, sizeof counts, "cnonce=\"%s\", ", cnonce);
            char *value = nullptr;
            cstr_asprintf(&value,
                          "Digest username=\"%s\", realm=\"%s\", nonce=\"%s\", uri=\"%s\", %sresponse=\"%s\"%s%s%s, "
                          "algorithm=%s",
                          username, realm, nonce, request_uri, counts, response, opaque ? ", opaque=\"" : "",
                          opaque ? opaque : "", opaque ? "\"" : "", algorithm);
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
    char full[dovovi::kDigestHexMax + 1];
    bool ok = dovovi::digest_response(algorithm ? algorithm : "MD5", true, nonce, cnonce, username, realm, password,
                                      nonce_count, method, uri, full);
    size_t n = strlen(full);
    if (!ok || n > HASHHEXLEN)
        n = 0;
    memcpy(response, full, n);
    response[n] = '\0';
    dovovi::wipe_secret(full, sizeof full);
    return n ? 0 : -1;
}
