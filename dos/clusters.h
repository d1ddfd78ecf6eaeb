/* Whether two of the run's files begin on the same cluster: a power cut
 * inside a rename leaves the old name and the new one both in the directory,
 * on one cluster chain, and deleting either frees the other's data.
 *
 * DOS gives each file's first cluster in the directory entry that an FCB
 * search returns. Where it gives none for a file that has data (DOSBox,
 * network drives), the current drive's directory is read instead: through
 * DOS by the drive's letter (INT 25h), else through the BIOS, from the disk
 * whose layout, free clusters and entries agree with what DOS says of the
 * drive. Where none does, nothing can be told.
 */
#ifndef CLUSTERS_H
#define CLUSTERS_H

/* What the directory says of names[0] to names[count - 1], files of the
 * current directory, of which those whose bit is set in left_overs are what
 * a cut inside a rename leaves beside another (only a pair with one of them
 * is looked at): Shared with *first and *second the indexes of two that have
 * data and begin on the same cluster; Apart where no two do; Unknown where
 * the first clusters cannot be told. Bit i of *with_data is set for each
 * file that has data, or may have. buffer holds 1024 bytes. */
enum Sharing { Apart, Shared, Unknown };
enum Sharing find_shared_cluster(const char* const* names, unsigned count, unsigned left_overs,
                                 unsigned* first, unsigned* second, unsigned* with_data,
                                 unsigned char* buffer);

#endif
