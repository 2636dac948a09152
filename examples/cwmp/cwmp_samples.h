// Sample CWMP messages built as structures, for the examples, tests, fuzz
// seeds and benchmarks.  Every function returns a new Envelope (release it
// with dovovi::FreeParsedXMLStructComplete(&cwmp::envelope_desc, env)), or
// NULL when memory ran out (nothing is left allocated then).
#ifndef TOLVNET_EXAMPLES_CWMP_SAMPLES_H
#define TOLVNET_EXAMPLES_CWMP_SAMPLES_H

#include <string>
#include <vector>

#include "cwmp/cwmp_tables.h"

namespace cwmp {

// An Inform from a home gateway: device identity, the events "0 BOOTSTRAP"
// and "1 BOOT", and parameters parameters (names, values with a mix of
// types, some with characters that need escaping).
Envelope *SampleInform(unsigned parameters);
Envelope *SampleInformResponse();
// Asks for three parameter names (a partial path and two full names).
Envelope *SampleGetParameterValues();
Envelope *SampleGetParameterValuesResponse();
Envelope *SampleSetParameterValues();
Envelope *SampleSetParameterValuesResponse();
// A SOAP Fault whose detail is a cwmp:Fault 9003 with two
// SetParameterValuesFault entries.
Envelope *SampleFault();

// Every field the parser can fill, one "path = value" line each, for
// comparing two messages (value_type is left out: the parser reads no
// attributes).  reverse_names reverses GetParameterValues' names, as the
// parser's string lists come back reversed.
std::vector<std::string> Describe(const Envelope *env, bool reverse_names);

// Writes an Envelope as XML (UTF-8 mode unless utf8 is false, cwmp
// namespace declared); an empty text when the generator reported an error
// (memory ran short).
// error (when given): the generator's result, XMLGEN_OK when the text is whole.
std::string Generate(Envelope *env, bool utf8 = true, int *error = nullptr);

}  // namespace cwmp

#endif
