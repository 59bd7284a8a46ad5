/* A program of an integrator's: built against the installed library, it binds the device and
 * checks that the public headers give the record and the result codes. Both include forms work:
 * the folder-qualified one and the plain one. */
#include <fusekit/fusekit.h>
#include <fusekit/result_code.h>
#include <fusekit.h>
#include <stdio.h>

int main(void) {
  static IspInfo record;
  if (InitCPLDDevice(5, 0x40) != 0) return 1;
  if (ERR_INIT_DEVICE != -216 || sizeof(record.cf_rows) != 3198u * 16u) return 2;
  if (PrintISPInfo(&record), ISPFull(NULL, "/tmp/unused") != -1) return 3;
  /* The checks, the verify and the read are C functions too; none of these calls reaches the bus. */
  {
    char reason[JED_FILE_REASON_SIZE];
    IspVerifyResult verify;
    if (CheckJEDFile("/nonexistent/cpld.jed", &record, reason, sizeof(reason)) !=
        ERR_OPEN_FIRMWARE) {
      return 4;
    }
    if (ISPVerify(&record, NULL, NULL, NULL) != -1 || ISPRead(NULL, NULL, NULL, NULL) != -1) return 5;
    if (sizeof(verify) != 32u || IspVerifyOutcomeUnknown != 2 || IspDifferenceDone != 5) return 6;
  }
  puts("consumer ok");
  return 0;
}
