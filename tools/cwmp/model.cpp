// The device's data model: the shared model file and each device's own
// changes over it.
#include "model.h"

#include <errno.h>
#include <stdlib.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <set>

#include <dovovi/tr069_datetime.h>

namespace tolvnet_cwmp {

namespace {

const char *const kTypeNames[] = {"object", "string", "int", "unsignedInt", "boolean", "dateTime", "base64"};

bool IsTemplate(const std::string &name) { return name.find("{i}") != std::string::npos; }

bool StartsWith(const std::string &s, const std::string &prefix) {
    return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

bool AllDigits(const std::string &s, size_t from, size_t to) {
    if (from >= to)
        return false;
    for (size_t i = from; i < to; i++)
        if (s[i] < '0' || s[i] > '9')
            return false;
    return true;
}

// Whether a name is asked for by a request's path: a parameter's name, or
// an object's path ending in '.' (or "", the whole model) for everything
// under it.
bool InPath(const std::string &name, const std::string &path) {
    bool partial = path.empty() || path.back() == '.';
    return partial ? StartsWith(name, path) : name == path;
}

// The type a model or state file names; false for a name of none.
bool TypeByName(const std::string &name, uint32_t *type) {
    for (uint32_t t = 0; t <= kTypeBase64; t++)
        if (name == kTypeNames[t]) {
            *type = t;
            return true;
        }
    return false;
}

}  // namespace

const char *TypeName(uint32_t type) { return type <= kTypeBase64 ? kTypeNames[type] : "string"; }

std::string EscapeField(const std::string &s) {
    std::string out;
    for (char c : s) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\t')
            out += "\\t";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else
            out += c;
    }
    return out;
}

std::vector<std::string> SplitFields(const std::string &line) {
    std::vector<std::string> f(1);
    for (size_t i = 0; i < line.size(); i++) {
        char c = line[i];
        if (c == '\t') {
            f.emplace_back();
        } else if (c == '\\' && i + 1 < line.size()) {
            c = line[++i];
            f.back() += c == 't' ? '\t' : c == 'n' ? '\n' : c == 'r' ? '\r' : c;
        } else {
            f.back() += c;
        }
    }
    return f;
}

bool ReadWholeFile(const std::string &path, std::string *out) {
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return false;
    char buf[8192];
    size_t n;
    out->clear();
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out->append(buf, n);
    bool ok = !ferror(f);
    fclose(f);
    return ok;
}

bool ValueFits(uint32_t type, const std::string &text) {
    const char *s = text.c_str();
    char *end = nullptr;
    switch (type) {
    case kTypeString: return true;
    case kTypeInt: {
        if (text.empty() || (!isdigit((unsigned char)s[0]) && s[0] != '-' && s[0] != '+'))
            return false;
        errno = 0;
        long long v = strtoll(s, &end, 10);
        return errno == 0 && *end == 0 && end != s && v >= INT32_MIN && v <= INT32_MAX;
    }
    case kTypeUnsignedInt: {
        if (!AllDigits(text, 0, text.size()))
            return false;
        errno = 0;
        unsigned long long v = strtoull(s, &end, 10);
        return errno == 0 && *end == 0 && v <= UINT32_MAX;
    }
    case kTypeBoolean: return text == "true" || text == "false" || text == "1" || text == "0";
    case kTypeDateTime:
        // The unknown time reads as 0 (year 0001 stands for 1970).
        return text.size() >= 19 && text[4] == '-' && text[10] == 'T' &&
               (from_tr069_datetime_string(s) != -1 || StartsWith(text, "0001-01-01T00:00:00"));
    case kTypeBase64: {
        size_t pad = 0;
        for (char c : text) {
            if (c == '=') {
                pad++;
                continue;
            }
            if (pad || !(isalnum((unsigned char)c) || c == '+' || c == '/'))
                return false;
        }
        return text.size() % 4 == 0 && pad <= 2;
    }
    default: return false;
    }
}

bool Model::Load(const std::string &text, std::string *error) {
    params_.clear();
    size_t line_no = 0;
    for (size_t pos = 0; pos < text.size();) {
        size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? text.size() : nl + 1;
        line_no++;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        size_t i = line.find_first_not_of(" \t");
        if (i == std::string::npos || line[i] == '#')
            continue;
        // Four fields separated by blanks, then the value (the rest).
        std::string field[4];
        for (int f = 0; f < 4; f++) {
            size_t start = line.find_first_not_of(" \t", i);
            if (start == std::string::npos) {
                if (f < 3) {
                    *error = "line " + std::to_string(line_no) + ": want NAME TYPE ACCESS NOTIFICATION [VALUE]";
                    return false;
                }
                i = line.size();
                break;
            }
            size_t stop = line.find_first_of(" \t", start);
            if (stop == std::string::npos)
                stop = line.size();
            field[f] = line.substr(start, stop - start);
            i = stop;
        }
        Param p;
        p.name = field[0];
        uint32_t type = kTypeObject;
        if (!TypeByName(field[1], &type) || (field[2] != "r" && field[2] != "w") ||
            (!field[3].empty() && (field[3].size() != 1 || field[3][0] < '0' || field[3][0] > '2'))) {
            *error = "line " + std::to_string(line_no) + ": unknown type, access or notification";
            return false;
        }
        if (!StartsWith(p.name, "Device.") || (type == kTypeObject) != (p.name.back() == '.')) {
            *error = "line " + std::to_string(line_no) + ": " + p.name +
                     ": names begin with \"Device.\", and only objects end with '.'";
            return false;
        }
        p.type = type;
        p.writable = field[2] == "w";
        p.notification = field[3].empty() ? 0 : field[3][0] - '0';
        size_t v = line.find_first_not_of(" \t", i);
        if (v != std::string::npos)
            p.value = line.substr(v);
        if (type != kTypeObject && !p.value.empty() && !ValueFits(type, p.value)) {
            *error = "line " + std::to_string(line_no) + ": " + p.name + ": not a value of type " + field[1];
            return false;
        }
        params_.push_back(p);
    }
    std::sort(params_.begin(), params_.end(), [](const Param &a, const Param &b) { return a.name < b.name; });
    for (size_t k = 1; k < params_.size(); k++)
        if (params_[k].name == params_[k - 1].name) {
            *error = params_[k].name + " is given twice";
            return false;
        }
    return true;
}

const Param *Model::Find(const std::string &name) const {
    auto it = std::lower_bound(params_.begin(), params_.end(), name,
                               [](const Param &p, const std::string &n) { return p.name < n; });
    return it != params_.end() && it->name == name ? &*it : nullptr;
}

template <typename F>
void DeviceModel::ForEach(F f) const {
    const std::vector<Param> &base = base_->params();
    auto b = base.begin();
    auto o = own_.begin();
    while (b != base.end() || o != own_.end()) {
        if (b != base.end() && IsTemplate(b->name)) {
            ++b;
            continue;
        }
        if (o == own_.end() || (b != base.end() && b->name < o->first)) {
            if (!f(*b))
                return;
            ++b;
            continue;
        }
        if (b != base.end() && b->name == o->first)
            ++b;
        if (!o->second.deleted && !f(o->second.param))
            return;
        ++o;
    }
}

const Param *DeviceModel::Find(const std::string &name) const {
    auto it = own_.find(name);
    if (it != own_.end())
        return it->second.deleted ? nullptr : &it->second.param;
    if (IsTemplate(name))
        return nullptr;
    return base_->Find(name);
}

bool DeviceModel::IsObject(const std::string &name) const {
    if (name.empty() || name.back() != '.')
        return false;
    bool found = false;
    ForEach([&](const Param &p) {
        found = StartsWith(p.name, name);
        return !found;
    });
    return found;
}

std::vector<const Param *> DeviceModel::ParamsUnder(const std::string &path) const {
    std::vector<const Param *> out;
    ForEach([&](const Param &p) {
        if (p.type != kTypeObject && InPath(p.name, path))
            out.push_back(&p);
        return true;
    });
    return out;
}

const Param *DeviceModel::TableTemplate(const std::string &table) const {
    if (table.empty() || table.back() != '.')
        return nullptr;
    const Param *t = base_->Find(table + "{i}.");
    return t && t->type == kTypeObject ? t : nullptr;
}

void DeviceModel::NamesUnder(const std::string &path, bool next_level,
                             std::vector<std::pair<std::string, bool>> *out) const {
    std::map<std::string, bool> names;
    auto object_writable = [&](const std::string &object) {
        const Param *declared = Find(object);
        if (declared && declared->writable)
            return true;
        const Param *t = TableTemplate(object);  // a table: the ACS may add instances
        if (t && t->writable)
            return true;
        // An instance of a writable table may be deleted.
        size_t dot = object.rfind('.', object.size() - 2);
        if (dot != std::string::npos && AllDigits(object, dot + 1, object.size() - 1)) {
            t = TableTemplate(object.substr(0, dot + 1));
            return t && t->writable;
        }
        return false;
    };
    ForEach([&](const Param &p) {
        if (!InPath(p.name, path) || (p.name == path && next_level))
            return true;
        // The objects between path and the parameter, then the parameter.
        for (size_t dot = p.name.find('.', path.size()); dot != std::string::npos; dot = p.name.find('.', dot + 1)) {
            std::string object = p.name.substr(0, dot + 1);
            if (object.size() > path.size() || !next_level)
                names.emplace(object, object_writable(object));
            if (next_level)
                return true;
        }
        if (p.type != kTypeObject)
            names.emplace(p.name, p.writable);
        return true;
    });
    if (!next_level && !path.empty() && path.back() == '.')
        names.emplace(path, object_writable(path));
    out->assign(names.begin(), names.end());
}

Param *DeviceModel::MakeOwn(const std::string &name) {
    auto it = own_.find(name);
    if (it != own_.end()) {
        it->second.deleted = false;
        return &it->second.param;
    }
    Own o;
    const Param *b = base_->Find(name);
    if (b)
        o.param = *b;
    o.param.name = name;
    return &own_.emplace(name, o).first->second.param;
}

void DeviceModel::SetValue(const std::string &name, const std::string &value) { MakeOwn(name)->value = value; }

void DeviceModel::SetNotification(const std::string &name, int notification) {
    MakeOwn(name)->notification = notification;
}

void DeviceModel::CountInstances(const std::string &table) {
    // Device.WiFi.SSID. is counted by Device.WiFi.SSIDNumberOfEntries.
    std::string counter = table.substr(0, table.size() - 1) + "NumberOfEntries";
    const Param *c = Find(counter);
    if (!c)
        return;
    std::set<std::string> instances;
    ForEach([&](const Param &p) {
        if (StartsWith(p.name, table)) {
            size_t dot = p.name.find('.', table.size());
            if (dot != std::string::npos && AllDigits(p.name, table.size(), dot))
                instances.insert(p.name.substr(table.size(), dot - table.size()));
        }
        return true;
    });
    SetValue(counter, std::to_string(instances.size()));
}

bool DeviceModel::AddInstance(const std::string &table, uint32_t *instance) {
    const Param *t = TableTemplate(table);
    if (!t || !t->writable)
        return false;
    uint32_t highest = last_instance_[table];
    ForEach([&](const Param &p) {
        if (StartsWith(p.name, table)) {
            size_t dot = p.name.find('.', table.size());
            if (dot != std::string::npos && AllDigits(p.name, table.size(), dot))
                highest = std::max(highest, (uint32_t)strtoul(p.name.c_str() + table.size(), nullptr, 10));
        }
        return true;
    });
    if (highest == UINT32_MAX)
        return false;
    uint32_t n = highest + 1;
    last_instance_[table] = n;
    std::string prefix = table + "{i}.";
    std::string object = table + std::to_string(n) + ".";
    for (const Param &p : base_->params()) {
        if (!StartsWith(p.name, prefix))
            continue;
        Param *q = MakeOwn(object + p.name.substr(prefix.size()));
        *q = p;
        q->name = object + p.name.substr(prefix.size());
    }
    *instance = n;
    CountInstances(table);
    return true;
}

bool DeviceModel::DeleteInstance(const std::string &object) {
    if (object.size() < 2 || object.back() != '.')
        return false;
    size_t dot = object.rfind('.', object.size() - 2);
    if (dot == std::string::npos || !AllDigits(object, dot + 1, object.size() - 1))
        return false;
    std::string table = object.substr(0, dot + 1);
    const Param *t = TableTemplate(table);
    if (!t || !t->writable || !IsObject(object))
        return false;
    std::vector<std::string> doomed;
    ForEach([&](const Param &p) {
        if (StartsWith(p.name, object))
            doomed.push_back(p.name);
        return true;
    });
    for (const std::string &name : doomed) {
        MakeOwn(name);
        own_[name].deleted = true;
    }
    CountInstances(table);
    return true;
}

std::string DeviceModel::Save() const {
    std::string out;
    for (const auto &kv : last_instance_)
        out += "#\t" + EscapeField(kv.first) + "\t" + std::to_string(kv.second) + "\n";
    for (const auto &kv : own_) {
        const Param &p = kv.second.param;
        if (kv.second.deleted)
            out += "-\t" + EscapeField(kv.first) + "\n";
        else
            out += "+\t" + EscapeField(p.name) + "\t" + TypeName(p.type) + "\t" + (p.writable ? "w" : "r") + "\t" +
                   std::to_string(p.notification) + "\t" + EscapeField(p.value) + "\n";
    }
    return out;
}

bool DeviceModel::Restore(const std::string &text) {
    Reset();
    for (size_t pos = 0; pos < text.size();) {
        size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? text.size() : nl + 1;
        if (line.empty())
            continue;
        std::vector<std::string> f = SplitFields(line);
        if (f[0] == "#" && f.size() == 3) {
            last_instance_[f[1]] = (uint32_t)strtoul(f[2].c_str(), nullptr, 10);
        } else if (f[0] == "-" && f.size() == 2) {
            std::string name = f[1];
            MakeOwn(name);
            own_[name].deleted = true;
        } else if (f[0] == "+" && f.size() == 6) {
            Param p;
            p.name = f[1];
            if (!TypeByName(f[2], &p.type))
                return false;
            p.writable = f[3] == "w";
            p.notification = atoi(f[4].c_str());
            p.value = f[5];
            *MakeOwn(p.name) = p;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace tolvnet_cwmp
