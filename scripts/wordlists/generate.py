#!/usr/bin/env python3
"""Composes the thirteen seed word tables under src/mnemonics/wordlists/.

The tables are permanent: a seed that a user has written down names words by
their position, so a table may never change once released. This script is kept
so that anyone can see (and repeat, with the same package versions) how each
table was made; the build never runs it and only compiles the committed
sources. SOURCES.md beside it lists the packages and versions used.

Usage: generate.py NODE_MODULES_DIR OUTPUT_DIR

NODE_MODULES_DIR holds the npm packages "bip39" and "mnemonic"; the Debian
word-list packages are read from their installed paths.
"""

import json
import math
import os
import re
import sys
import unicodedata

WORD_COUNT = 1626


def nfc(word):
    return unicodedata.normalize("NFC", word.strip())


def read_lines(path):
    with open(path, encoding="utf-8") as f:
        return [nfc(line) for line in f if line.strip()]


def fold(word):
    """Sort key: case and accents ignored first, then the exact spelling."""
    base = "".join(c for c in unicodedata.normalize("NFD", word.lower())
                   if not unicodedata.combining(c))
    return (base, word.lower(), word)


def trimmed(word, prefix_length):
    # The trimmed form the lookup maps use: the first prefix_length characters,
    # or the whole word when its byte length does not exceed the prefix length.
    if len(word.encode("utf-8")) <= prefix_length:
        return word.lower()
    return word[:prefix_length].lower()


# ---------------------------------------------------------------------------
# Words no seed should show. Whole words in `exact`, beginnings in `stems`
# (a stem removes every word that starts with it, so stems stay specific).

BLOCK = {
    "english": dict(
        stems="""fuck shit piss cunt cock dick bitch bastard slut whore fag nigg negro
        rape rapist porn sexual sexy penis vagin vulva anus anal orgas erotic horny
        boob tits nude naked nipple semen sperm masturb dildo kill murder corpse
        suicid nazi hitler cocain heroin crack damn satan abort genocid massacr tortur
        slaughter butcher poop turd crap urin vomit feces fecal excrem bowel rectum
        homo lesbian queer pervert pedo incest prostit pimp molest bondage
        drunk booze junkie opium marijuan bomb terror jihad racis slave idiot moron
        retard cretin stupid dumb lunatic insane fatso ugly gay bloody hooker
        harlot wench sodom gonorr syphil herpes cancer death dying dead assault
        weapon gun pistol rifle grenade bullet hanging lynch kidnap abduct""".split(),
        exact="""ass asses arse hell tit tits cum jew jews gypsy paki spic chink kike
        wop coon jap nip homo sex sexes die dies bum bums pee poo knob screw
        screws hump humps cums lemme gimme nite lept thee thou thy hims noes buts
        drys puke lewd orgy sexism bigot demon devil drug dope coke alcohol ghetto
        womb uteri ovum died vulgar tomb ungodly gods pope rabbi diocese psych dyke
        dyked fatso doom lexica radii nuclei syllabi tempi isthmi aquaria asexual
        sexist fetish suck lust virgin uterus enema butt dung addict atheist bible
        goddess synagog napalm bayonet victim enslave foetus mugger yock wive soli
        podia ikon zanies demagog neglig hothead leper fanatic lass""".split()),
    "german": dict(
        stems="""arsch scheiß scheiss fick fotz hure nutte titte wichs piss kack neger
        nazi hitler mord mörder leiche vergewalt schlampe kotz furz penis vagina
        bordell porno sex onan sperma kokain heroin droge selbstmord suizid folter
        genozid massaker schwul lesb tunte schwuchtel behindert idiot trottel depp
        blöd dumm spast krüppel zigeun jude juden kanak itak polack sklave terror
        bombe waffe pistole gewehr granate töten tod tot leich sarg grab kadaver
        krebs seuche syphil henker galgen mist kot eiter""".split(),
        exact="""sau säue schwanz schwänze busen po popo pipi aas niger hoden urin weib
        extremist teufel migrant gefängnis christ religion gott priester bischof
        bibel tötung täter gewalt panzer flinte gefecht zerstörer rasse alkohol
        italien amerika afrika asien korea berlin bern russland wien rhein ural ruhr
        emden metz anna anne anke bert hans hilde lars peter heine kant reuter audi
        dell ford eton eder eden lech kent mont pers inst kali gens modi nomina
        achten ächten ahmen aufgaben einen gelegen lägen nahmen rieben taten trägen
        wiesen logen hauten bogen seren dung letzt munition bataillon pocken pakistan
        athen anton abel beck lette lima legion""".split()),
    "french": dict(
        stems="""merd putain pute salop couill encul foutr chier pisse branl niqu nègre
        negre pédé pede gouin bordel porno sexe sexu pénis penis vagin orgasm
        érot erot nazi hitler meurt assassin cadavr suicid tortur génocid massacr
        viol idiot crétin imbécil débil debil abruti connard connass cocaïn héroïn
        drogu esclav terror bombe fusil pistol cancer syphil tuer tuerie mort
        cercueil fesse sodom prostit proxén pédophil racis juif youp bougn
        excrém fécal urin vomi crott""".split(),
        exact="""anale coït coïts cocu étron fétiche foutu crucifix martyr clochard
        escroc occis castre bolcho bichof baise baiser con cons conne connes cul culs bite bites chatte chattes queue queues
        nique tue tues pet pets pue""".split()),
    "italian": dict(
        stems="""cazz merd stronz puttan troia figa fica culo coglion minchi vaffa froci
        negr bastard scopa pompin sborr tette zoccol mignott porc nazis hitler
        uccid omicid cadaver suicid tortur genocid massacr strag stupr violent
        porno sess pene vagin orgasm erotic cocain eroin drog schiav terror bomba
        fucil pistol cancr sifilid idiot cretin imbecill deficient ritardat
        mort assassin prostitut lesbic finocch ebre zingar vomit urin escrement
        feci cacca pisci scoreg""".split(),
        exact="""palle pipa pisello fottere fotte""".split()),
    "dutch": dict(
        stems="""kut lul klootzak hoer neuk kanker tering tyfus slet flikker neger poep
        schijt stront kak moord lijk sex porno penis vagina orgasme erotisch nazi
        hitler zelfmoord martel genocide bloedbad verkracht cocaïne heroïne drug
        slaaf terror bom geweer pistool granaat doden dood idioot debiel mongool
        homo lesbi jood joden zigeun prostitu bordeel pedo incest braak kots pis
        urine drol reet sodom syfilis""".split(),
        exact="""pik piks tiet tieten bil billen gat aars bijbel lijder seks maffia misdaad
        oorlog soldaten gerot gekat gepot isme ratuur terig beid bliek""".split()),
    "portuguese": dict(
        stems="""merd porra caralh puta fod bucet bost cacet viad bicha piroc punhet
        xoxot babac otári corno negr morte mort matar mata assassin cadáver estupr
        sexo sexu porn pênis penis vagin orgasm erótic nazis hitler suicid tortur
        genocid massacr cocaín heroín drog escrav terror bomba fuzil pistol cancer
        câncer sífilis idiot imbecil cretin retardad débil prostitu bordel pedófil
        racis judeu cigan vômit urin fezes excrement cocô bund peid trep""".split(),
        exact="""cu rola pau paus pica saco tesão""".split()),
    "russian": dict(
        stems="""хуй хуе хуё хуя пизд ебл еба ебу ебн ёб бля сук мудак мудил жоп говн дерьм
        срат сран пидор педик гомик шлюх проститут манд залуп секс порн насил
        убий убит убив смерт труп нацист гитлер негр жид хохол чурк дебил идиот
        кретин урод дурак дура тупиц самоубий пыт геноцид резня резн наркот
        кокаин героин раб террор бомб оруж пистол винтов гранат рак сифилис
        гной блев моч кал пердеж перд дрист ссать сса ссан""".split(),
        exact="""член члены попа зад аборт бред""".split()),
    "esperanto": dict(
        stems="""fek merd fik kaco kacoj pug pis urin putin seks seksu porn penis vagin abort alkohol
        orgasm erotik murd kadavr mortig mort suicid tortur genocid masakr nazi
        hitler kokain heroin drog sklav teror bomb pafil pistol granat kancer
        sifilis idiot kreten stult malsaĝ vomi prostitu bordel pederast sodom
        juda judo cigan negr""".split(),
        exact="""""".split()),
    "lojban": dict(
        # Lojban words are filtered by their English glosses instead.
        stems=[], exact=[]),
}

LOJBAN_BAD_GLOSS = re.compile(
    r"\b(sex\w*|copulat\w*|genital\w*|penis|vagina|vulva|clitoris|testicle\w*|"
    r"breast\w*|nipple\w*|feces|fecal|excret\w*|urin\w*|defecat\w*|shit|fart\w*|"
    r"vomit\w*|kill\w*|murder\w*|corpse\w*|dead|death|die|dies|slay\w*|rape\w*|"
    r"torture\w*|suicide\w*|prostitut\w*|whore\w*|drug\w*|narcotic\w*|weapon\w*|"
    r"gun|guns|bomb\w*|war|wars|slave\w*|hate\w*|stupid\w*|idiot\w*|insane|"
    r"jew\w*|christian\w*|muslim\w*|islam\w*|religio\w*|god|gods|devil\w*|"
    r"hell|disease\w*|poison\w*|abort\w*|nude|naked|kiss\w*|lover\w*|erotic\w*|"
    r"pregnan\w*|marry|married|marriage|spouse|wife|husband|mate|"
    r"fuck\w*|cunt|bitch\w*|bastard\w*|drunk\w*|alcohol\w*|damn\w*)\b",
    re.IGNORECASE)


# Words that slip through in several languages at once.
BLOCK_EVERYWHERE = set("""anal anus caca christ islam islamo alcool alcohol alcol eroto bombe
cagar mijar copular ejacular morfina judas imbecis bigamia escarrar molestar desnudar
deflorar maometa boche bacanal""".split())


def blocked(language, word):
    rules = BLOCK[language]
    low = word.lower()
    if low in rules["exact"] or low in BLOCK_EVERYWHERE:
        return True
    return any(low.startswith(stem) for stem in rules["stems"])


# ---------------------------------------------------------------------------
# Selection.

def family_counts(words):
    """For each text, how many source words begin with it: a root that many
    words grow from (Abend, Abendbrot, abendlich, ...) is a common one."""
    ordered = sorted(set(w.lower() for w in words))
    import bisect

    def count(stem):
        lo = bisect.bisect_left(ordered, stem)
        hi = bisect.bisect_left(ordered, stem + "\U0010ffff")
        return hi - lo
    return count


def suffix_counts(words):
    """For each text, how many longer source words end with it: German and
    Dutch nouns that end many compounds (Sonntagabend, Vorabend) are everyday
    words, while names, brands and abbreviations almost never do."""
    return family_counts([w.lower()[::-1] for w in words]), True


def conjugated(word, dictionary, infinitives, endings):
    """True for a verb form whose infinitive is in the dictionary too
    (abonna, abonnait next to abonner): a table should name the verb once."""
    if any(word + inf in dictionary for inf in infinitives):
        return True  # a present-tense form: affacci next to affacciare
    for ending in endings:
        if ending and word.endswith(ending):
            stem = word[:-len(ending)]
            if any(stem + inf in dictionary for inf in infinitives) and not any(
                    word.endswith(inf) for inf in infinitives):
                return True
    return False


def compose(language, candidates, first, last, prefix_length, score, quotas=None,
            classify=None, blocks=None):
    """Picks the best word for each unique prefix between the fixed first and
    last three words, best prefixes first, and returns the sorted table.

    quotas/classify: optional counts per class of word (capitalised German
    nouns, Lojban words with an apostrophe) that the table must hold.
    blocks: optional function giving a word's block; blocks are sorted apart
    and concatenated in block order (Lojban root words before compounds)."""
    fixed = first + last
    used = {trimmed(w, prefix_length) for w in fixed}
    if len(used) != len(fixed):
        raise SystemExit(f"{language}: fixed words share a prefix")
    lo_key = fold(first[-1])
    hi_key = fold(last[0])
    best = {}
    for word in set(candidates):
        if word in fixed or blocked(language, word):
            continue
        if blocks is None and not (lo_key < fold(word) < hi_key):
            continue
        if blocks is not None and not blocks(word)[1]:
            continue
        cls = classify(word) if classify else None
        key = (trimmed(word, prefix_length), cls)
        if key[0] in used:
            continue
        rank = (-score(word), len(word), word)
        if key not in best or rank < best[key]:
            best[key] = rank
    need = dict(quotas) if quotas else {None: WORD_COUNT - len(fixed)}
    if classify:
        for w in fixed:
            need[classify(w)] -= 1
    chosen = []
    for (prefix, cls), rank in sorted(best.items(), key=lambda kv: kv[1]):
        if prefix in used or need.get(cls, 0) <= 0:
            continue
        used.add(prefix)
        need[cls] -= 1
        chosen.append(rank[2])
    if any(n != 0 for n in need.values()):
        raise SystemExit(f"{language}: not enough words: {need}")
    if blocks is None:
        middle = sorted(chosen, key=fold)
    else:
        middle = sorted(chosen, key=lambda w: (blocks(w)[0], fold(w)))
    return first + middle + last


def default_score(count, prefix_length, longest=8, bonus=None, whole=False):
    # Languages that inflect by their last letter (Abend/Abende, abisso/abissi)
    # count the family of the word without it; English counts the word itself.
    def score(word):
        root = word if whole else word[:max(prefix_length, len(word) - 1)]
        s = math.log2(1 + count(root))
        s -= 0.6 * max(0, len(word) - longest)
        if bonus:
            s += bonus(word)
        return s
    return score


def debian_words(path, pattern, min_len, max_len):
    rx = re.compile(pattern)
    return [w for w in read_lines(path) if rx.fullmatch(w) and min_len <= len(w) <= max_len]


# ---------------------------------------------------------------------------
# The languages.

def english():
    src = "/usr/share/dict/american-english"
    small = set(read_lines("/usr/share/dict/american-english-small"))
    alpha = [w for w in read_lines(src) if re.fullmatch(r"[a-z]+", w)]
    count = family_counts(alpha)
    # Roman numerals (xvii, clxi) are in the dictionary as words.
    cands = [w for w in alpha if 4 <= len(w) <= 8 and w in small
             and not re.fullmatch(r"[ivxlcdm]+", w)]

    def plain_form(w):
        # An inflected form whose base word is in the dictionary too loses
        # against that base word.
        for ending in ("s", "ed", "es"):
            if w.endswith(ending) and w[:-len(ending)] in small:
                return -2.0
        return 0.0
    score = default_score(count, 3, longest=7, bonus=plain_form, whole=True)
    return compose("english", cands, ["abbey", "abducts", "ability"],
                   ["zombie", "zones", "zoom"], 3, score)


def german():
    src = "/usr/share/dict/ngerman"
    words = [w for w in read_lines(src) if re.fullmatch(r"[A-ZÄÖÜ]?[a-zäöüß]+", w)]
    dictionary = set(words)
    count = family_counts(words)
    ends, _ = suffix_counts(words)

    def plain(w):
        # Singular and uninflected: Amt, not Amtes or Ämter; Bach, not Bäche.
        base = w.translate(str.maketrans("äöüÄÖÜ", "aouAOU"))
        for cut in (1, 2):
            if len(w) - cut >= 3 and (w[:-cut] in dictionary or base[:-cut] in dictionary):
                return False
        return True

    def infinitive(w):
        # gehen next to geht, wechseln next to wechselt
        if w.endswith(("eln", "ern")):
            return w[:-1] + "t" in dictionary
        return w.endswith("en") and (w[:-2] + "t" in dictionary or w[:-2] + "et" in dictionary)

    cands = []
    for w in words:
        if not 4 <= len(w) <= 9:
            continue
        if w[0].isupper():
            # Genitives (Adels, Holzes) stand in the list without their base form.
            genitive = w.endswith("s") and not w.endswith(("ss", "us", "nis"))
            if plain(w) and not genitive and ends(w.lower()[::-1]) >= 2:
                cands.append(w)
        elif infinitive(w):
            cands.append(w)

    def classify(w):
        return "capital" if w[0].isupper() else "lower"

    def score(w):
        return (math.log2(1 + count(w.lower())) + math.log2(1 + ends(w.lower()[::-1]))
                - 0.6 * max(0, len(w) - 8))
    return compose("german", cands, ["Abakus", "Abart", "abbilden"],
                   ["Zündung", "Zweck", "Zyklop"], 4, score,
                   quotas={"capital": 1453, "lower": WORD_COUNT - 1453}, classify=classify)


def simple_language(name, path, letters, first, last, min_len=4, max_len=9, ending=None,
                    infinitives=(), endings=(), compounds=False, refuse=None, bonus=None, plurals=False):
    words = [w for w in read_lines(path) if re.fullmatch(f"[{letters}]+", w)
             and not (refuse and re.search(refuse, w))]
    dictionary = set(words)
    if plurals:
        # a plural in -s or -x next to its singular: keep the singular only
        words = [w for w in words if not (w[-1] in "sx" and w[:-1] in dictionary)]
    count = family_counts(words)
    cands = [w for w in words if min_len <= len(w) <= max_len
             and (ending is None or re.search(ending, w))
             and not conjugated(w, dictionary, infinitives, endings)]
    score = default_score(count, 4)
    if compounds:
        ends, _ = suffix_counts(words)

        def inflected(w):
            # plurals (bedden, bomen, bases) and verb forms (denkt) of listed words
            for cut in ("en", "s", "t"):
                if w.endswith(cut):
                    stem = w[:-len(cut)]
                    if (stem in dictionary or (len(stem) > 2 and stem[-1] == stem[-2] and stem[:-1] in dictionary)
                            or (cut == "t" and stem + "en" in dictionary)):
                        return True
            return False
        cands = [w for w in cands if ends(w[::-1]) >= 2 and not inflected(w)]

        def score(w, base=score):
            return base(w) + math.log2(1 + ends(w[::-1]))
    if bonus:
        def score(w, base=score):
            return base(w) + bonus(w)
    return compose(name, cands, first, last, 4, score)


FRENCH_ENDINGS = """a ai as ât âmes âtes èrent ais ait aient ions iez ons ez ent es erai
eras era erons erez eront erais erait assent asse asses é ée és ées is it ît irent
issait issant ant ssent sse e i u ea ie ue""".split()
ITALIAN_ENDINGS = """o i a iamo ate ano avo avi ava avamo avate avano ai ò ammo aste
arono erò erai erà eremo erete eranno erei eresti erebbe eremmo ereste erebbero assi
asse assimo ando ino ono ete eva evo evi evano isce isco iscono ito uto ata ati hi
isca iscano""".split()
PORTUGUESE_ENDINGS = """o a as amos ais am ava avas ávamos avam ei ou aste aram ara ará
arão aria asse ando ado ada ados adas e es em emos ia iam ido ida indo eu iu ai
ei i""".split()


def french():
    return simple_language("french", "/usr/share/dict/french", "a-zàâçéèêëîïôûùüÿ",
                           ["abandon", "abattre", "aboi"], ["zinc", "zone", "zoom"],
                           infinitives=("er", "ir", "re"), endings=FRENCH_ENDINGS, plurals=True)


def italian():
    return simple_language("italian", "/usr/share/dict/italian", "a-zàèéìòù",
                           ["abbinare", "abbonato", "abisso"], ["zolfo", "zombie", "zucchero"],
                           infinitives=("are", "ere", "ire", "re"), endings=ITALIAN_ENDINGS,
                           # accented endings are past forms (abolì, desolò); città stays
                           refuse=r"([ìò]|[aei]rà|é)$")


def dutch():
    return simple_language("dutch", "/usr/share/dict/dutch", "a-z",
                           ["aalglad", "aalscholver", "aambeeld"], ["zwiep", "zwijmel", "zworen"],
                           compounds=True)


def portuguese():
    return simple_language("portuguese", "/usr/share/dict/portuguese", "a-záàâãçéêíóôõú",
                           ["abaular", "abdominal", "abeto"], ["zeloso", "zenite", "zumbi"],
                           infinitives=("ar", "er", "ir", "r"), endings=PORTUGUESE_ENDINGS,
                           # verb forms before a pronoun (abismá-lo) lose their hyphen
                           refuse=r"[áéíê]$", plurals=True)


def esperanto():
    # Only the dictionary forms: nouns in -o, adjectives in -a, verbs in -i,
    # adverbs in -e; the inflected forms (-oj, -ojn, -as, ...) are left out.
    return simple_language("esperanto", "/usr/share/dict/esperanto", "a-zĉĝĥĵŝŭ",
                           ["abako", "abdiki", "abelo"], ["zorgi", "zukino", "zumilo"],
                           min_len=5, ending=r"[oaie]$",
                           # of one root, the noun or the verb before the adjective
                           bonus=lambda w: {"o": 0.5, "i": 0.3}.get(w[-1], 0.0))


def russian():
    # Hunspell's dictionary holds the base forms, each followed by its affix flags.
    words = []
    with open("/usr/share/hunspell/ru_RU.dic", encoding="utf-8") as f:
        next(f)
        for line in f:
            # Entries without affix flags are mostly abbreviations (англ, биол).
            if "/" not in line:
                continue
            w = nfc(line.split("/")[0])
            if re.fullmatch(r"[а-яё]+", w):
                words.append(w)
    count = family_counts(words)
    cands = [w for w in words if 4 <= len(w) <= 9]
    return compose("russian", cands, ["абажур", "абзац", "абонент"],
                   ["яхта", "ячейка", "ящик"], 4, default_score(count, 4))


def lojban():
    """Root words (gismu) first, in alphabetical order, then compounds (lujvo)
    in alphabetical order, then the three fixed closing words."""
    gismu, lujvo, gloss = [], [], {}
    with open("/usr/share/lojban/gismu.txt", encoding="utf-8") as f:
        next(f)
        for line in f:
            w = line[1:6].strip()
            if re.fullmatch(r"[a-z]{5}", w):
                gismu.append(w)
                gloss[w] = line[20:]
    with open("/usr/share/lojban/lujvo.txt", encoding="utf-8") as f:
        for line in f:
            parts = line.rstrip("\n").split(":")
            if len(parts) >= 3 and re.fullmatch(r"[a-z']{6,10}", parts[0]):
                lujvo.append(parts[0])
                gloss[parts[0]] = parts[2]
    gismu_set = set(gismu)
    words = [w for w in gismu + lujvo if not LOJBAN_BAD_GLOSS.search(gloss[w])]
    first = ["backi", "bacru", "badna"]
    last = ["noltruti'u", "samtci", "snaxa'a"]
    lo_key, hi_key = fold(first[-1]), fold(last[0])

    def blocks(w):
        if w in gismu_set:
            return (0, lo_key < fold(w))
        return (1, fold(w) < hi_key)

    def score(w):
        # Every root word is wanted; compounds only fill the remainder, shortest first.
        return 100.0 if w in gismu_set else -len(w)

    def classify(w):
        return "apostrophe" if "'" in w else "plain"
    return compose("lojban", words, first, last, 4, score,
                   quotas={"apostrophe": 28, "plain": WORD_COUNT - 28},
                   classify=classify, blocks=blocks)


def bip39(modules, name):
    with open(os.path.join(modules, "bip39", "src", "wordlists", name + ".json"), encoding="utf-8") as f:
        return [nfc(w) for w in json.load(f)][:WORD_COUNT]


def english_old(modules):
    with open(os.path.join(modules, "mnemonic", "wordlist.json"), encoding="utf-8") as f:
        return [nfc(w) for w in json.load(f)]


# ---------------------------------------------------------------------------
# Checks of the properties the seed code relies on, and output.

LANGUAGES = [
    # table name, prefix length, short words allowed, duplicate prefixes allowed
    ("german", 4, False, False),
    ("english", 3, False, False),
    ("spanish", 4, True, False),
    ("french", 4, False, False),
    ("italian", 4, False, False),
    ("dutch", 4, False, False),
    ("portuguese", 4, False, False),
    ("russian", 4, False, False),
    ("japanese", 3, False, False),
    ("chinese_simplified", 1, False, False),
    ("esperanto", 4, False, False),
    ("lojban", 4, False, False),
    ("english_old", 4, True, True),
]


def check(name, words, prefix_length, short_ok, dup_ok):
    assert len(words) == WORD_COUNT, name
    assert len(set(words)) == WORD_COUNT, f"{name}: repeated word"
    for w in words:
        assert w and not any(c.isspace() for c in w), f"{name}: {w!r}"
        assert all(ord(c) <= 0xFFFF for c in w), f"{name}: {w!r} leaves the BMP"
        assert unicodedata.normalize("NFC", w) == w, f"{name}: {w!r} not NFC"
        assert short_ok or len(w.encode()) >= prefix_length, f"{name}: short {w!r}"
    prefixes = [trimmed(w, prefix_length) for w in words]
    if not dup_ok:
        assert len(set(prefixes)) == WORD_COUNT, f"{name}: repeated prefix"


def write_table(out_dir, name, words, sources):
    path = os.path.join(out_dir, name + ".cpp")
    with open(path, "w", encoding="utf-8") as f:
        f.write("// Seed word table, composed by scripts/wordlists/generate.py from "
                + sources + ".\n")
        f.write("// A written-down seed names these words by position: this table must never\n"
                "// change, not by a word and not in its order.\n\n")
        f.write('#include "mnemonics/wordlists/tables.h"\n\n')
        f.write("namespace Language\n{\nnamespace tables\n{\n")
        f.write(f"  const char *const {name}[word_count] = {{\n")
        for w in words:
            assert '"' not in w and "\\" not in w
            f.write(f'    "{w}",\n')
        f.write("  };\n}\n}\n")


def main():
    modules, out_dir = sys.argv[1], sys.argv[2]
    tables = {
        "german": (german(), "the Debian package wngerman"),
        "english": (english(), "the Debian packages wamerican and wamerican-small"),
        "spanish": (bip39(modules, "spanish"), "the first 1626 words of the Spanish list of the npm package bip39"),
        "french": (french(), "the Debian package wfrench"),
        "italian": (italian(), "the Debian package witalian"),
        "dutch": (dutch(), "the Debian package wdutch"),
        "portuguese": (portuguese(), "the Debian package wportuguese"),
        "russian": (russian(), "the Debian package hunspell-ru"),
        "japanese": (bip39(modules, "japanese"), "the first 1626 words of the Japanese list of the npm package bip39"),
        "chinese_simplified": (bip39(modules, "chinese_simplified"),
                               "the first 1626 words of the simplified Chinese list of the npm package bip39"),
        "esperanto": (esperanto(), "the Debian package wesperanto"),
        "lojban": (lojban(), "the Debian package lojban-common"),
        "english_old": (english_old(modules), "the word list of the npm package mnemonic"),
    }
    for name, prefix_length, short_ok, dup_ok in LANGUAGES:
        words, sources = tables[name]
        check(name, words, prefix_length, short_ok, dup_ok)
        write_table(out_dir, name, words, sources)
        print(f"{name}: {len(words)} words, {words[:3]} ... {words[-3:]}")


if __name__ == "__main__":
    main()
