"""An app folder's code signature checked as the phone checks it, written
apart from the program's signer so that the two cannot share a mistake:
each Mach-O's code directories (every page hash, the special slots for
Info.plist, requirements, resource seal and entitlements), the CMS signature
over the primary code directory verified by `openssl cms` up to a given root,
and every file of the bundle against its resource seal.

`check_app(folder, identifier, team, root)` gives the problems found, an
empty list when the signature holds.
"""

import hashlib
import os
import plistlib
import struct
import subprocess
import tempfile

MH_MAGIC_64 = 0xFEEDFACF
FAT_MAGIC = 0xCAFEBABE
LC_CODE_SIGNATURE = 0x1D
SUPERBLOB = 0xFADE0CC0
CODE_DIRECTORY = 0xFADE0C02
CMS_WRAPPER = 0xFADE0B01
SLOT_CODE_DIRECTORY, SLOT_INFO, SLOT_REQUIREMENTS, SLOT_RESOURCES = 0, 1, 2, 3
SLOT_APPLICATION, SLOT_ENTITLEMENTS, SLOT_DER_ENTITLEMENTS = 4, 5, 7
SLOT_ALTERNATE, SLOT_SIGNATURE = 0x1000, 0x10000
HASHES = {1: ("sha1", 20), 2: ("sha256", 32)}


def _thin_images(data):
    """The Mach-O images of a file, each as its bytes."""
    magic = struct.unpack_from(">I", data, 0)[0]
    if magic == FAT_MAGIC:
        count = struct.unpack_from(">I", data, 4)[0]
        out = []
        for i in range(count):
            _, _, offset, size, _ = struct.unpack_from(">5I", data, 8 + 20 * i)
            out.append(data[offset:offset + size])
        return out
    return [data]


def _signature_range(image):
    if struct.unpack_from("<I", image, 0)[0] != MH_MAGIC_64:
        raise ValueError("not a 64-bit Mach-O")
    ncmds = struct.unpack_from("<I", image, 16)[0]
    at = 32
    for _ in range(ncmds):
        cmd, size = struct.unpack_from("<II", image, at)
        if cmd == LC_CODE_SIGNATURE:
            return struct.unpack_from("<II", image, at + 8)
        at += size
    return None


def _blobs(image, dataoff):
    magic, _, count = struct.unpack_from(">III", image, dataoff)
    if magic != SUPERBLOB:
        raise ValueError("the signature is not a superblob")
    out = {}
    for i in range(count):
        kind, offset = struct.unpack_from(">II", image, dataoff + 12 + 8 * i)
        start = dataoff + offset
        length = struct.unpack_from(">I", image, start + 4)[0]
        out[kind] = image[start:start + length]
    return out


class CodeDirectory:
    def __init__(self, blob):
        (magic, self.length, self.version, self.flags, self.hash_offset, ident_offset,
         self.special_slots, self.code_slots, self.code_limit, self.hash_size, self.hash_type,
         _, page_log2) = struct.unpack_from(">IIIIIIIIIBBBB", blob, 0)
        if magic != CODE_DIRECTORY:
            raise ValueError("not a code directory")
        self.blob = blob
        self.page_size = 1 << page_log2 if page_log2 else 0
        self.identifier = blob[ident_offset:blob.index(b"\0", ident_offset)].decode()
        self.team = None
        if self.version >= 0x20200:
            team_offset = struct.unpack_from(">I", blob, 48)[0]
            if team_offset:
                self.team = blob[team_offset:blob.index(b"\0", team_offset)].decode()
        if self.hash_type not in HASHES or HASHES[self.hash_type][1] != self.hash_size:
            raise ValueError(f"unknown hash type {self.hash_type}")

    def digest(self, content):
        return hashlib.new(HASHES[self.hash_type][0], content).digest()

    def slot(self, n):
        """Special slot n (n > 0) or code slot -n - 1."""
        at = self.hash_offset - n * self.hash_size
        return self.blob[at:at + self.hash_size]

    def code_slot(self, i):
        at = self.hash_offset + i * self.hash_size
        return self.blob[at:at + self.hash_size]


def _cms_verifies(cms, content, root, work):
    sig, data = os.path.join(work, "sig.der"), os.path.join(work, "cd.bin")
    with open(sig, "wb") as f:
        f.write(cms)
    with open(data, "wb") as f:
        f.write(content)
    r = subprocess.run(["openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", sig,
                        "-content", data, "-CAfile", root, "-purpose", "any",
                        "-out", os.path.join(work, "out.bin")],
                       stdin=subprocess.PIPE, capture_output=True, text=True)
    return r.returncode == 0, r.stderr.strip()


def check_macho(path, identifier, team, root, bundle=None):
    """Problems of one signed Mach-O; `bundle` is the folder whose main
    executable it is (its Info.plist and seal are bound in), else None."""
    problems = []
    with open(path, "rb") as f:
        data = f.read()
    name = os.path.basename(path)
    with tempfile.TemporaryDirectory() as work:
        for image in _thin_images(data):
            where = _signature_range(image)
            if not where:
                return [f"{name} carries no code signature"]
            dataoff, _ = where
            blobs = _blobs(image, dataoff)
            directories = [blobs.get(SLOT_CODE_DIRECTORY), blobs.get(SLOT_ALTERNATE)]
            if not directories[0]:
                return [f"{name} has no code directory"]
            for raw in filter(None, directories):
                cd = CodeDirectory(raw)
                tag = f"{name} ({HASHES[cd.hash_type][0]})"
                if cd.identifier != identifier:
                    problems.append(f"{tag} is signed as {cd.identifier!r}, not {identifier!r}")
                if cd.team != team:
                    problems.append(f"{tag} names team {cd.team!r}, not {team!r}")
                if cd.code_limit != dataoff:
                    problems.append(f"{tag} covers {cd.code_limit} bytes, the code is {dataoff}")
                for i in range(cd.code_slots):
                    page = image[i * cd.page_size:min((i + 1) * cd.page_size, cd.code_limit)]
                    if cd.code_slot(i) != cd.digest(page):
                        problems.append(f"{tag}: page {i} does not match its hash")
                        break
                zero = bytes(cd.hash_size)
                expected = {SLOT_REQUIREMENTS: blobs.get(2), SLOT_ENTITLEMENTS: blobs.get(5),
                            SLOT_DER_ENTITLEMENTS: blobs.get(7), SLOT_APPLICATION: None}
                if bundle:
                    for slot, file in ((SLOT_INFO, "Info.plist"),
                                       (SLOT_RESOURCES, "_CodeSignature/CodeResources")):
                        with open(os.path.join(bundle, file), "rb") as f:
                            expected[slot] = f.read()
                for slot, content in expected.items():
                    if slot > cd.special_slots:
                        if content is not None and slot != SLOT_DER_ENTITLEMENTS:
                            problems.append(f"{tag} has no special slot {slot}")
                        continue
                    want = zero if content is None else cd.digest(content)
                    if cd.slot(slot) != want:
                        problems.append(f"{tag}: special slot {slot} does not match")
            wrapper = blobs.get(SLOT_SIGNATURE)
            if not wrapper or struct.unpack_from(">I", wrapper, 0)[0] != CMS_WRAPPER:
                problems.append(f"{name} has no CMS signature")
            else:
                ok, why = _cms_verifies(wrapper[8:], directories[0], root, work)
                if not ok:
                    problems.append(f"{name}: the CMS signature does not verify to the root: {why}")
    return problems


def _files_of(folder):
    for top, dirs, files in os.walk(folder):
        dirs.sort()
        for n in sorted(files) + [d for d in dirs if os.path.islink(os.path.join(top, d))]:
            yield os.path.relpath(os.path.join(top, n), folder)


def check_seal(bundle, executable):
    """Every file of the bundle sealed (bar its executable, the seal itself
    and what the executable's code directory binds: Info.plist; PkgInfo is
    left out by the rules too), every digest matching the file as it is."""
    problems = []
    try:
        with open(os.path.join(bundle, "_CodeSignature/CodeResources"), "rb") as f:
            seal = plistlib.load(f)
    except (OSError, plistlib.InvalidFileException) as e:
        return [f"no readable resource seal: {e}"]
    files2 = seal.get("files2", {})
    for rel in _files_of(bundle):
        if rel in (executable, "Info.plist", "PkgInfo") or rel.startswith("_CodeSignature/"):
            continue
        entry = files2.get(rel)
        if entry is None:
            problems.append(f"{rel} is not sealed")
            continue
        full = os.path.join(bundle, rel)
        if os.path.islink(full):
            if entry.get("symlink") != os.readlink(full):
                problems.append(f"the link {rel} does not match its seal")
            continue
        with open(full, "rb") as f:
            content = f.read()
        for key, algorithm in (("hash", "sha1"), ("hash2", "sha256")):
            if key in entry and entry[key] != hashlib.new(algorithm, content).digest():
                problems.append(f"{rel}: {key} does not match the file")
        if "hash2" not in entry:
            problems.append(f"{rel} has no SHA-256 seal")
    for rel in files2:
        if not os.path.lexists(os.path.join(bundle, rel)):
            problems.append(f"the seal names {rel}, which is not there")
    return problems


def check_profile(path, identifier, team):
    """The embedded profile is for this app of this team."""
    if not os.path.isfile(path):
        return ["no embedded provisioning profile"]
    r = subprocess.run(["openssl", "cms", "-verify", "-noverify", "-inform", "DER", "-in", path],
                       stdin=subprocess.PIPE, capture_output=True)
    try:
        profile = plistlib.loads(r.stdout)
    except plistlib.InvalidFileException:
        return ["the embedded provisioning profile cannot be read"]
    wanted = f"{team}.{identifier}"
    got = profile.get("Entitlements", {}).get("application-identifier")
    if got != wanted:
        return [f"the embedded profile is for {got!r}, not {wanted!r}"]
    return []


def check_app(folder, identifier, team, root):
    """The app's main executable and its seal (a simple app: no nested code)."""
    try:
        with open(os.path.join(folder, "Info.plist"), "rb") as f:
            info = plistlib.load(f)
    except (OSError, plistlib.InvalidFileException) as e:
        return [f"no readable Info.plist: {e}"]
    problems = []
    if info.get("CFBundleIdentifier") != identifier:
        problems.append(f"Info.plist names {info.get('CFBundleIdentifier')!r}, not {identifier!r}")
    executable = info.get("CFBundleExecutable", "")
    problems += check_profile(os.path.join(folder, "embedded.mobileprovision"), identifier, team)
    try:
        problems += check_macho(os.path.join(folder, executable), identifier, team, root, folder)
    except (OSError, ValueError, struct.error) as e:
        problems.append(f"the executable {executable!r} cannot be read as signed code: {e}")
    return problems + check_seal(folder, executable)
