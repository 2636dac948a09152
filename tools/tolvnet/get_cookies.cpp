#include "get_cookies.h"

#include <stdio.h>
#include <stdlib.h>
#include <strings.h>
#include <time.h>

#include <sstream>

namespace tolvnet_tool {

static bool domain_applies(std::string domain, const std::string &host, bool include_subdomains) {
    if (!domain.empty() && domain[0] == '.') {
        domain.erase(0, 1);
        include_subdomains = true;
    }
    if (strcasecmp(domain.c_str(), host.c_str()) == 0)
        return true;
    if (!include_subdomains || host.size() <= domain.size())
        return false;
    size_t start = host.size() - domain.size();
    return host[start - 1] == '.' && strcasecmp(host.c_str() + start, domain.c_str()) == 0;
}

bool ReadCookies(const std::string &source, const std::string &host, bool https, std::vector<std::string> *out) {
    if (source.find('=') != std::string::npos) {
        std::istringstream in(source);
        std::string piece;
        while (std::getline(in, piece, ';')) {
            size_t start = piece.find_first_not_of(" \t");
            if (start != std::string::npos && piece.find('=') != std::string::npos)
                out->push_back(piece.substr(start));
        }
        return true;
    }
    FILE *f = fopen(source.c_str(), "r");
    if (!f)
        return false;
    char buf[8192];
    time_t now = time(nullptr);
    while (fgets(buf, sizeof buf, f)) {
        std::string line = buf;
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        // curl marks HttpOnly cookies with this prefix on the domain.
        static const char kHttpOnly[] = "#HttpOnly_";
        if (line.compare(0, sizeof kHttpOnly - 1, kHttpOnly) == 0)
            line.erase(0, sizeof kHttpOnly - 1);
        if (line.empty() || line[0] == '#')
            continue;
        std::vector<std::string> fields;
        std::istringstream in(line);
        std::string field;
        while (std::getline(in, field, '\t'))
            fields.push_back(field);
        if (fields.size() < 7)
            continue;
        bool subdomains = strcasecmp(fields[1].c_str(), "TRUE") == 0;
        bool secure = strcasecmp(fields[3].c_str(), "TRUE") == 0;
        long long expires = atoll(fields[4].c_str());
        if (!domain_applies(fields[0], host, subdomains) || (secure && !https) || (expires != 0 && expires < now))
            continue;
        out->push_back(fields[5] + "=" + fields[6]);
    }
    bool ok = !ferror(f);
    fclose(f);
    return ok;
}

bool WriteCookieJar(const std::string &path, const std::string &host, const std::vector<std::string> &pairs) {
    FILE *f = fopen(path.c_str(), "w");
    if (!f)
        return false;
    fprintf(f, "# Netscape HTTP Cookie File\n# Written by tolvnet get.\n\n");
    for (const std::string &p : pairs) {
        size_t eq = p.find('=');
        std::string name = eq == std::string::npos ? p : p.substr(0, eq);
        std::string value = eq == std::string::npos ? "" : p.substr(eq + 1);
        fprintf(f, "%s\tFALSE\t/\tFALSE\t0\t%s\t%s\n", host.c_str(), name.c_str(), value.c_str());
    }
    bool ok = !ferror(f);
    return fclose(f) == 0 && ok;
}

}  // namespace tolvnet_tool
