// Names of the composite message codes.
//
// A code is area * 10000 + severity * 1000 + number: msg_code builds one
// from named parts and sys_code one of the SYSTEM area, whose number is an
// errno. A severity digit of 0 inside a code stands for the area's default
// severity of that number (SEV_DEFAULT), which the logging call fills in; a
// code of 0 to 5 alone is a bare severity. Message ids, by contrast, stay
// literal numbers: they are the catalog's. Header only: constants and
// constexpr builders.
#pragma once

enum msg_severity_code : int {
  SEV_DEFAULT = 0,  // inside a composite code: the area's default
  SEV_INFO = 0,
  SEV_NOTICE = 1,
  SEV_WARNING = 2,
  SEV_ERROR = 3,
  SEV_SEVERE = 4,
  SEV_CRITICAL = 5,
};

// The areas of the error-area table (its names in comments where they
// differ from the constant's).
enum msg_area_code : int {
  AREA_NONE = 0,
  AREA_SYSTEM = 1,
  AREA_RPC = 2,
  AREA_RAP = 3,
  AREA_QDX = 5,
  AREA_MDB = 8,
  AREA_JOBS = 9,
  AREA_GSS = 12,
  AREA_SSL = 13,
  AREA_OPENSSL = 14,  // "OpenSSL"
  AREA_TRUVA = 15,
  AREA_SSNCHNL = 16,
  AREA_SYSTEM_18 = 18,  // a second "SYSTEM", numbers not errnos
  AREA_SYSTEM_VSS = 19,
  AREA_KELVO = 24,
  AREA_MSGBUS = 25,
  AREA_SQLITE = 27,
};

constexpr int msg_code(int area, int severity, int number) { return area * 10000 + severity * 1000 + number; }

// A SYSTEM-area code for an errno value.
constexpr int sys_code(int severity, int err) { return msg_code(AREA_SYSTEM, severity, err); }
