"""Recipe archives for the prebuild tests, with Python's zipfile module.

  recipe_tool.py hash <zip> <key version> <meta version> <binary version>
      prints the recipe hash (16 lower-case hexadecimal digits) computed from zipfile's view
      of the central directory, independently of the C++ reader
  recipe_tool.py make <zip> store|deflate|zip64 <entry name>=<file> ...
      writes an archive with the entries in the given order (names are taken as given); zip64
      deflates with ZIP64 fields in every directory record and a ZIP64 end record
  recipe_tool.py list <zip>
      prints "name size crc" per entry, in index order
"""
import sys
import warnings
import zipfile

FNV_OFFSET = 0xCBF29CE484222325
FNV_PRIME = 0x100000001B3
MASK = (1 << 64) - 1


def recipe_hash(path, key_version, meta_version, binary_version):
    h = FNV_OFFSET
    h ^= key_version
    h ^= (meta_version << 20) & MASK
    h ^= (binary_version << 40) & MASK
    with zipfile.ZipFile(path) as archive:
        for info in archive.infolist():
            h = ((h ^ (((info.file_size << 32) & MASK) | info.CRC)) * FNV_PRIME) & MASK
    return h


def make(path, method, pairs):
    compression = zipfile.ZIP_STORED if method == "store" else zipfile.ZIP_DEFLATED
    if method == "zip64":
        zipfile.ZIP64_LIMIT = 0
        zipfile.ZIP_FILECOUNT_LIMIT = 0
    warnings.simplefilter("ignore")  # duplicate names are made on purpose
    with zipfile.ZipFile(path, "w", compression=compression) as archive:
        for pair in pairs:
            name, _, source = pair.partition("=")
            info = zipfile.ZipInfo(name, date_time=(2020, 1, 1, 0, 0, 0))
            info.compress_type = compression
            with open(source, "rb") as f:
                data = f.read()
            if method == "zip64":
                with archive.open(info, "w", force_zip64=True) as out:
                    out.write(data)
            else:
                archive.writestr(info, data)


def main():
    command = sys.argv[1]
    if command == "hash":
        versions = [int(v, 0) for v in sys.argv[3:6]]
        print(f"{recipe_hash(sys.argv[2], *versions):016x}")
    elif command == "make":
        make(sys.argv[2], sys.argv[3], sys.argv[4:])
    elif command == "list":
        with zipfile.ZipFile(sys.argv[2]) as archive:
            for info in archive.infolist():
                print(info.filename, info.file_size, f"{info.CRC:08x}")
    else:
        raise SystemExit(f"unknown command {command}")


if __name__ == "__main__":
    main()
