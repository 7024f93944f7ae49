// --heal: an archive put back as it was made, in its own place.  Every
// block that can be restored exactly is (BCH codewords that decode and
// whose entries then prove right, one- and two-bit header corrections,
// blocks from the recovery record); the result is checked against the
// record's block hashes where there is a record, and replaces the archive
// through a staged file only when nothing is left damaged.  Otherwise the
// archive is left as it was and what cannot be restored is reported.
#pragma once

namespace ozarn {

// Exit status: 0 healed or intact, 2 I/O error, 3 damage that cannot be
// restored (nothing written).
int heal_archive(const char* archive);

// Before a recovery record is made of an archive (-a, --protect): 0 when
// neither its record (if any) nor, with codes, its BCH codes and header and
// payload checks find anything damaged; else 3 after one message naming
// --heal (2 when the archive cannot be read, with its message).
int refuse_if_damaged(const char* archive, bool codes);

}  // namespace ozarn
