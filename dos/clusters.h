/* Whether two of the run's files begin on the same cluster: a power cut
 * inside a rename leaves the old name and the new one both in the directory,
 * on one cluster chain, and deleting either frees the other's data.
 *
 * DOS gives each file's first cluster in the directory entry that an FCB
 * search returns. Where it gives none for a file that has data (DOSBox,
 * network drives), the directory is read through the BIOS instead, from
 * the disk whose layout and entries agree with what DOS says of the current
 * drive; where no disk does, nothing can be told.
 */
#ifndef CLUSTERS_H
#define CLUSTERS_H

/* What the directory says of names[0] to names[count - 1], files of the
 * current directory: Shared with *first and *second the indexes of two that
 * have data and begin on the same cluster; Apart where no two do, or where
 * neither DOS nor the disk gives first clusters. buffer holds 1024 bytes. */
enum Sharing { Apart, Shared };
enum Sharing find_shared_cluster(const char* const* names, unsigned count, unsigned* first,
                                 unsigned* second, unsigned char* buffer);

#endif
