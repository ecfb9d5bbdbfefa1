#pragma once
// The Exif block of a HEIF or AVIF picture found through its item boxes, for the files whose Exif
// the metadata library's own HEIF reader does not find (those of libheif's encoder among them).
// Read with the project's bounds-checked box reader; no metadata library here.

#include <string>
#include <vector>

/// The TIFF block (from its "II*\0" or "MM\0*" header on) of the Exif item of the HEIF family
/// picture at path (file-name encoding): the item of type "Exif" in iinf, its bytes where iloc
/// puts them (in the file or in the idat box), and of several the one that iref's cdsc ties to
/// the primary item. False when the file has none, or its boxes do not hold together.
bool heifExifBlock(const std::string &path, std::vector<unsigned char> &tiff);
