// The gSOAP side of tests/peers/soap_gsoap_test.cpp: a CWMP subset as an
// rpc/encoded SOAP 1.1 service, compiled by soapcpp2 in the test's build.
// Strings are char* and array items pointers, so data shared by pointer is
// written as multi-reference accessors (href="#_n" and an <id id="_n">
// element after the message).
//gsoap cwmp service name: cwmp
//gsoap cwmp service style: rpc
//gsoap cwmp service encoding: encoded
//gsoap cwmp service namespace: urn:dslforum-org:cwmp-1-0
//gsoap cwmp schema namespace: urn:dslforum-org:cwmp-1-0
// The header the library sends: cwmp:ID with soap:mustUnderstand="1".
struct SOAP_ENV__Header {
    mustUnderstand char *cwmp__ID;
};
struct cwmp__DeviceIdStruct {
    char *Manufacturer;
    char *OUI;
    char *ProductClass;
    char *SerialNumber;
};
struct cwmp__EventStruct {
    char *EventCode;
    char *CommandKey;
};
struct cwmp__ParameterValueStruct {
    char *Name;
    char *Value;
};
struct EventList {
    struct cwmp__EventStruct *__ptr;
    int __size;
};
struct ParameterValueList {
    struct cwmp__ParameterValueStruct **__ptr;
    int __size;
};
struct cwmp__InformResponse {
    unsigned int MaxEnvelopes;
};
struct cwmp__SetParameterValues {
    struct ParameterValueList ParameterList;
    char *ParameterKey;
};
int cwmp__Inform(struct cwmp__DeviceIdStruct *DeviceId, struct EventList Event, unsigned int MaxEnvelopes,
                 time_t CurrentTime, unsigned int RetryCount, struct ParameterValueList ParameterList,
                 struct cwmp__InformResponse *response);
// The ACS answers the device's parameter values with new ones.
int cwmp__GetParameterValuesResponse(struct ParameterValueList ParameterList,
                                     struct cwmp__SetParameterValues *response);
// Values of every simple kind both ways: the service returns what it got,
// the date-time as a text with fractional seconds and a +02:00 offset.
struct StringArray {
    char **__ptr;
    int __size;
};
struct cwmp__EchoResponse {
    struct StringArray Names;
    int I;
    unsigned int U;
    bool B;
    char *T;
    struct ParameterValueList Items;
};
int cwmp__Echo(struct StringArray Names, int I, unsigned int U, bool B, time_t T, struct ParameterValueList Items,
               struct cwmp__EchoResponse *response);
