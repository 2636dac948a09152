// The device's data model for tolvnet-cwmp: parameters with a type, a
// writable flag, a notification attribute and a value, read from a model
// file; multi-instance objects ("Device.WiFi.SSID.{i}.") whose instances
// AddObject makes from the template's parameters.
//
// A Model is read once and shared; each device holds a DeviceModel over
// it, a copy on write: only the parameters it changed, added or deleted are
// its own.
#ifndef TOLVNET_CWMP_MODEL_H
#define TOLVNET_CWMP_MODEL_H

#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "xmldata.h"

namespace tolvnet_cwmp {

// The value types of TR-069 (the xsd types of xsi:type): dovovi::eDataType's
// numbers, so that a parameter's type is the xsi:type it is written and read
// with; an object has none.
enum ValueType : uint32_t {
    kTypeObject = dovovi::DT_None,
    kTypeString = dovovi::DT_String,
    kTypeInt = dovovi::DT_Int,
    kTypeUnsignedInt = dovovi::DT_UnsignedInt,
    kTypeBoolean = dovovi::DT_Boolean,
    kTypeDateTime = dovovi::DT_DateTime,
    kTypeBase64 = dovovi::DT_Base64,
};

const char *TypeName(uint32_t type);

// The state files' lines: fields separated by tabs, with '\\', tab, line
// feed and carriage return escaped by a backslash.
std::string EscapeField(const std::string &s);
std::vector<std::string> SplitFields(const std::string &line);
// The whole file; false when it cannot be read.
bool ReadWholeFile(const std::string &path, std::string *out);
// Whether text is a valid value of the type (xsd lexical forms: an int in
// 32 bits, an unsignedInt, "true"/"false"/"1"/"0", a CWMP dateTime, Base64).
bool ValueFits(uint32_t type, const std::string &text);

struct Param {
    std::string name;  // an object's name ends with '.'
    uint32_t type = kTypeString;
    bool writable = false;
    int notification = 0;  // 0 off, 1 passive, 2 active
    std::string value;
};

// Model file: one parameter or object a line, "#" comments and blank lines
// skipped:
//   NAME TYPE ACCESS NOTIFICATION [VALUE]
// TYPE: object, string, int, unsignedInt, boolean, dateTime, base64;
// ACCESS: r or w; NOTIFICATION: 0, 1 or 2; VALUE: the rest of the line.  A
// name with "{i}." is a template: "Device.WiFi.SSID.{i}." (an object,
// writable when the ACS may add instances) and its parameters.
class Model {
  public:
    // Reads a model file's text; false with a message naming the line.
    bool Load(const std::string &text, std::string *error);
    // Sorted by name; templates included.
    const std::vector<Param> &params() const { return params_; }
    const Param *Find(const std::string &name) const;

  private:
    std::vector<Param> params_;
};

// The shipped default model (TR-181 Device:2): DeviceInfo, ManagementServer
// and a WiFi.SSID table.
extern const char kDefaultModel[];

class DeviceModel {
  public:
    explicit DeviceModel(std::shared_ptr<const Model> base) : base_(std::move(base)) {}

    // The parameter or declared object, or NULL (templates are not found
    // here).
    const Param *Find(const std::string &name) const;
    // Whether name is an object: declared, or a prefix of a parameter
    // ending with '.'.
    bool IsObject(const std::string &name) const;
    // Every parameter (objects excluded) at or under path ("" all).
    std::vector<const Param *> ParamsUnder(const std::string &path) const;
    // Names for GetParameterNames: the objects (ending with '.') and
    // parameters under path (path itself when it is an object); only the
    // next level below it with next_level.  Writable in *writable.
    void NamesUnder(const std::string &path, bool next_level, std::vector<std::pair<std::string, bool>> *out) const;

    // Changes a value or notification (the parameter must exist).
    void SetValue(const std::string &name, const std::string &value);
    void SetNotification(const std::string &name, int notification);
    // A table "X." that has a template "X.{i}.": the template object.
    const Param *TableTemplate(const std::string &table) const;
    // Makes the next instance of the table from its template (a number
    // above every one the table had, deleted ones included): false when the
    // table has no writable template.
    bool AddInstance(const std::string &table, uint32_t *instance);
    // Deletes "X.n." and everything under it: false when it is no instance
    // of a writable table.
    bool DeleteInstance(const std::string &object);
    // Back to the shared model (factory reset).
    void Reset() {
        own_.clear();
        last_instance_.clear();
    }

    // This device's own entries, for saving and loading its state: one
    // line each, "+" (changed or added) or "-" (deleted), then the fields;
    // "#" lines keep the highest instance number each table gave out.
    std::string Save() const;
    bool Restore(const std::string &text);
    size_t OwnEntries() const { return own_.size(); }

  private:
    struct Own {
        bool deleted = false;
        Param param;
    };
    // Every parameter visible, merged in name order, templates skipped.
    template <typename F>
    void ForEach(F f) const;
    Param *MakeOwn(const std::string &name);
    void CountInstances(const std::string &table);

    std::shared_ptr<const Model> base_;
    std::map<std::string, Own> own_;
    std::map<std::string, uint32_t> last_instance_;
};

}  // namespace tolvnet_cwmp

#endif
