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
// The device methods and TransferComplete.  The service takes the library's
// GetParameterNames and TransferComplete and answers them; the client
// writes Download and AddObject as an ACS built on gSOAP would (shared
// strings as multi-reference accessors).
struct cwmp__ParameterInfoStruct {
    char *Name;
    bool Writable;
};
struct ParameterInfoList {
    struct cwmp__ParameterInfoStruct *__ptr;
    int __size;
};
struct cwmp__GetParameterNamesResponse {
    struct ParameterInfoList ParameterList;
};
int cwmp__GetParameterNames(char *ParameterPath, bool NextLevel, struct cwmp__GetParameterNamesResponse *response);
struct cwmp__FaultStruct {
    unsigned int FaultCode;
    char *FaultString;
};
struct cwmp__TransferCompleteResponse {};
int cwmp__TransferComplete(char *CommandKey, struct cwmp__FaultStruct FaultStruct, time_t StartTime,
                           time_t CompleteTime, struct cwmp__TransferCompleteResponse *response);
struct cwmp__DownloadResponse {
    int Status;
    time_t StartTime;
    time_t CompleteTime;
};
int cwmp__Download(char *CommandKey, char *FileType, char *URL, char *Username, char *Password, unsigned int FileSize,
                   char *TargetFileName, unsigned int DelaySeconds, char *SuccessURL, char *FailureURL,
                   struct cwmp__DownloadResponse *response);
struct cwmp__AddObjectResponse {
    unsigned int InstanceNumber;
    int Status;
};
int cwmp__AddObject(char *ObjectName, char *ParameterKey, struct cwmp__AddObjectResponse *response);
