// ISO 639 language codes: the ISO 639-2 bibliographic (B) and terminology
// (T) codes and the ISO 639-1 two-letter codes of each language, from the
// published code lists (ISO 639-2 Registration Authority, Library of
// Congress).

#include "libmxformat/language_internal.h"

#include <cstring>
#include <initializer_list>

namespace {

struct LangEntry {
    char bibliographic[4];
    char terminology[4];
    char two_letter[3];
};

// One row per language, in the order of the ISO 639-2 list.
constexpr LangEntry kLanguages[] = {
    {"aar", "aar", "aa"}, // Afar
    {"abk", "abk", "ab"}, // Abkhazian
    {"ace", "ace", ""}, // Achinese
    {"ach", "ach", ""}, // Acoli
    {"ada", "ada", ""}, // Adangme
    {"ady", "ady", ""}, // Adyghe; Adygei
    {"afa", "afa", ""}, // Afro-Asiatic languages
    {"afh", "afh", ""}, // Afrihili
    {"afr", "afr", "af"}, // Afrikaans
    {"ain", "ain", ""}, // Ainu
    {"aka", "aka", "ak"}, // Akan
    {"akk", "akk", ""}, // Akkadian
    {"ale", "ale", ""}, // Aleut
    {"alg", "alg", ""}, // Algonquian languages
    {"alt", "alt", ""}, // Southern Altai
    {"amh", "amh", "am"}, // Amharic
    {"ang", "ang", ""}, // English, Old (ca. 450-1100)
    {"anp", "anp", ""}, // Angika
    {"apa", "apa", ""}, // Apache languages
    {"ara", "ara", "ar"}, // Arabic
    {"arc", "arc", ""}, // Official Aramaic (700-300 BCE); Imperial Aramaic (700-300 BCE)
    {"arg", "arg", "an"}, // Aragonese
    {"arn", "arn", ""}, // Mapudungun; Mapuche
    {"arp", "arp", ""}, // Arapaho
    {"art", "art", ""}, // Artificial languages
    {"arw", "arw", ""}, // Arawak
    {"asm", "asm", "as"}, // Assamese
    {"ast", "ast", ""}, // Asturian; Bable; Leonese; Asturleonese
    {"ath", "ath", ""}, // Athapascan languages
    {"aus", "aus", ""}, // Australian languages
    {"ava", "ava", "av"}, // Avaric
    {"ave", "ave", "ae"}, // Avestan
    {"awa", "awa", ""}, // Awadhi
    {"aym", "aym", "ay"}, // Aymara
    {"aze", "aze", "az"}, // Azerbaijani
    {"bad", "bad", ""}, // Banda languages
    {"bai", "bai", ""}, // Bamileke languages
    {"bak", "bak", "ba"}, // Bashkir
    {"bal", "bal", ""}, // Baluchi
    {"bam", "bam", "bm"}, // Bambara
    {"ban", "ban", ""}, // Balinese
    {"bas", "bas", ""}, // Basa
    {"bat", "bat", ""}, // Baltic languages
    {"bej", "bej", ""}, // Beja; Bedawiyet
    {"bel", "bel", "be"}, // Belarusian
    {"bem", "bem", ""}, // Bemba
    {"ben", "ben", "bn"}, // Bengali
    {"ber", "ber", ""}, // Berber languages
    {"bho", "bho", ""}, // Bhojpuri
    {"bih", "bih", "bh"}, // Bihari languages
    {"bik", "bik", ""}, // Bikol
    {"bin", "bin", ""}, // Bini; Edo
    {"bis", "bis", "bi"}, // Bislama
    {"bla", "bla", ""}, // Siksika
    {"bnt", "bnt", ""}, // Bantu (Other)
    {"tib", "bod", "bo"}, // Tibetan
    {"bos", "bos", "bs"}, // Bosnian
    {"bra", "bra", ""}, // Braj
    {"bre", "bre", "br"}, // Breton
    {"btk", "btk", ""}, // Batak languages
    {"bua", "bua", ""}, // Buriat
    {"bug", "bug", ""}, // Buginese
    {"bul", "bul", "bg"}, // Bulgarian
    {"byn", "byn", ""}, // Blin; Bilin
    {"cad", "cad", ""}, // Caddo
    {"cai", "cai", ""}, // Central American Indian languages
    {"car", "car", ""}, // Galibi Carib
    {"cat", "cat", "ca"}, // Catalan; Valencian
    {"cau", "cau", ""}, // Caucasian languages
    {"ceb", "ceb", ""}, // Cebuano
    {"cel", "cel", ""}, // Celtic languages
    {"cze", "ces", "cs"}, // Czech
    {"cha", "cha", "ch"}, // Chamorro
    {"chb", "chb", ""}, // Chibcha
    {"che", "che", "ce"}, // Chechen
    {"chg", "chg", ""}, // Chagatai
    {"chk", "chk", ""}, // Chuukese
    {"chm", "chm", ""}, // Mari
    {"chn", "chn", ""}, // Chinook jargon
    {"cho", "cho", ""}, // Choctaw
    {"chp", "chp", ""}, // Chipewyan; Dene Suline
    {"chr", "chr", ""}, // Cherokee
    {"chu", "chu", "cu"}, // Church Slavic; Old Slavonic; Church Slavonic; Old Bulgarian; Old Church Slavonic
    {"chv", "chv", "cv"}, // Chuvash
    {"chy", "chy", ""}, // Cheyenne
    {"cmc", "cmc", ""}, // Chamic languages
    {"cnr", "cnr", ""}, // Montenegrin
    {"cop", "cop", ""}, // Coptic
    {"cor", "cor", "kw"}, // Cornish
    {"cos", "cos", "co"}, // Corsican
    {"cpe", "cpe", ""}, // Creoles and pidgins, English based
    {"cpf", "cpf", ""}, // Creoles and pidgins, French-based
    {"cpp", "cpp", ""}, // Creoles and pidgins, Portuguese-based
    {"cre", "cre", "cr"}, // Cree
    {"crh", "crh", ""}, // Crimean Tatar; Crimean Turkish
    {"crp", "crp", ""}, // Creoles and pidgins
    {"csb", "csb", ""}, // Kashubian
    {"cus", "cus", ""}, // Cushitic languages
    {"wel", "cym", "cy"}, // Welsh
    {"dak", "dak", ""}, // Dakota
    {"dan", "dan", "da"}, // Danish
    {"dar", "dar", ""}, // Dargwa
    {"day", "day", ""}, // Land Dayak languages
    {"del", "del", ""}, // Delaware
    {"den", "den", ""}, // Slave (Athapascan)
    {"ger", "deu", "de"}, // German
    {"dgr", "dgr", ""}, // Dogrib
    {"din", "din", ""}, // Dinka
    {"div", "div", "dv"}, // Divehi; Dhivehi; Maldivian
    {"doi", "doi", ""}, // Dogri
    {"dra", "dra", ""}, // Dravidian languages
    {"dsb", "dsb", ""}, // Lower Sorbian
    {"dua", "dua", ""}, // Duala
    {"dum", "dum", ""}, // Dutch, Middle (ca. 1050-1350)
    {"dyu", "dyu", ""}, // Dyula
    {"dzo", "dzo", "dz"}, // Dzongkha
    {"efi", "efi", ""}, // Efik
    {"egy", "egy", ""}, // Egyptian (Ancient)
    {"eka", "eka", ""}, // Ekajuk
    {"gre", "ell", "el"}, // Greek, Modern (1453-)
    {"elx", "elx", ""}, // Elamite
    {"eng", "eng", "en"}, // English
    {"enm", "enm", ""}, // English, Middle (1100-1500)
    {"epo", "epo", "eo"}, // Esperanto
    {"est", "est", "et"}, // Estonian
    {"baq", "eus", "eu"}, // Basque
    {"ewe", "ewe", "ee"}, // Ewe
    {"ewo", "ewo", ""}, // Ewondo
    {"fan", "fan", ""}, // Fang
    {"fao", "fao", "fo"}, // Faroese
    {"per", "fas", "fa"}, // Persian
    {"fat", "fat", ""}, // Fanti
    {"fij", "fij", "fj"}, // Fijian
    {"fil", "fil", ""}, // Filipino; Pilipino
    {"fin", "fin", "fi"}, // Finnish
    {"fiu", "fiu", ""}, // Finno-Ugrian languages
    {"fon", "fon", ""}, // Fon
    {"fre", "fra", "fr"}, // French
    {"frm", "frm", ""}, // French, Middle (ca. 1400-1600)
    {"fro", "fro", ""}, // French, Old (842-ca. 1400)
    {"frr", "frr", ""}, // Northern Frisian
    {"frs", "frs", ""}, // Eastern Frisian
    {"fry", "fry", "fy"}, // Western Frisian
    {"ful", "ful", "ff"}, // Fulah
    {"fur", "fur", ""}, // Friulian
    {"gaa", "gaa", ""}, // Ga
    {"gay", "gay", ""}, // Gayo
    {"gba", "gba", ""}, // Gbaya
    {"gem", "gem", ""}, // Germanic languages
    {"gez", "gez", ""}, // Geez
    {"gil", "gil", ""}, // Gilbertese
    {"gla", "gla", "gd"}, // Gaelic; Scottish Gaelic
    {"gle", "gle", "ga"}, // Irish
    {"glg", "glg", "gl"}, // Galician
    {"glv", "glv", "gv"}, // Manx
    {"gmh", "gmh", ""}, // German, Middle High (ca. 1050-1500)
    {"goh", "goh", ""}, // German, Old High (ca. 750-1050)
    {"gon", "gon", ""}, // Gondi
    {"gor", "gor", ""}, // Gorontalo
    {"got", "got", ""}, // Gothic
    {"grb", "grb", ""}, // Grebo
    {"grc", "grc", ""}, // Greek, Ancient (to 1453)
    {"grn", "grn", "gn"}, // Guarani
    {"gsw", "gsw", ""}, // Swiss German; Alemannic; Alsatian
    {"guj", "guj", "gu"}, // Gujarati
    {"gwi", "gwi", ""}, // Gwich'in
    {"hai", "hai", ""}, // Haida
    {"hat", "hat", "ht"}, // Haitian; Haitian Creole
    {"hau", "hau", "ha"}, // Hausa
    {"haw", "haw", ""}, // Hawaiian
    {"heb", "heb", "he"}, // Hebrew
    {"her", "her", "hz"}, // Herero
    {"hil", "hil", ""}, // Hiligaynon
    {"him", "him", ""}, // Himachali languages; Western Pahari languages
    {"hin", "hin", "hi"}, // Hindi
    {"hit", "hit", ""}, // Hittite
    {"hmn", "hmn", ""}, // Hmong; Mong
    {"hmo", "hmo", "ho"}, // Hiri Motu
    {"hrv", "hrv", "hr"}, // Croatian
    {"hsb", "hsb", ""}, // Upper Sorbian
    {"hun", "hun", "hu"}, // Hungarian
    {"hup", "hup", ""}, // Hupa
    {"arm", "hye", "hy"}, // Armenian
    {"iba", "iba", ""}, // Iban
    {"ibo", "ibo", "ig"}, // Igbo
    {"ido", "ido", "io"}, // Ido
    {"iii", "iii", "ii"}, // Sichuan Yi; Nuosu
    {"ijo", "ijo", ""}, // Ijo languages
    {"iku", "iku", "iu"}, // Inuktitut
    {"ile", "ile", "ie"}, // Interlingue; Occidental
    {"ilo", "ilo", ""}, // Iloko
    {"ina", "ina", "ia"}, // Interlingua (International Auxiliary Language Association)
    {"inc", "inc", ""}, // Indic languages
    {"ind", "ind", "id"}, // Indonesian
    {"ine", "ine", ""}, // Indo-European languages
    {"inh", "inh", ""}, // Ingush
    {"ipk", "ipk", "ik"}, // Inupiaq
    {"ira", "ira", ""}, // Iranian languages
    {"iro", "iro", ""}, // Iroquoian languages
    {"ice", "isl", "is"}, // Icelandic
    {"ita", "ita", "it"}, // Italian
    {"jav", "jav", "jv"}, // Javanese
    {"jbo", "jbo", ""}, // Lojban
    {"jpn", "jpn", "ja"}, // Japanese
    {"jpr", "jpr", ""}, // Judeo-Persian
    {"jrb", "jrb", ""}, // Judeo-Arabic
    {"kaa", "kaa", ""}, // Kara-Kalpak
    {"kab", "kab", ""}, // Kabyle
    {"kac", "kac", ""}, // Kachin; Jingpho
    {"kal", "kal", "kl"}, // Kalaallisut; Greenlandic
    {"kam", "kam", ""}, // Kamba
    {"kan", "kan", "kn"}, // Kannada
    {"kar", "kar", ""}, // Karen languages
    {"kas", "kas", "ks"}, // Kashmiri
    {"geo", "kat", "ka"}, // Georgian
    {"kau", "kau", "kr"}, // Kanuri
    {"kaw", "kaw", ""}, // Kawi
    {"kaz", "kaz", "kk"}, // Kazakh
    {"kbd", "kbd", ""}, // Kabardian
    {"kha", "kha", ""}, // Khasi
    {"khi", "khi", ""}, // Khoisan languages
    {"khm", "khm", "km"}, // Central Khmer
    {"kho", "kho", ""}, // Khotanese; Sakan
    {"kik", "kik", "ki"}, // Kikuyu; Gikuyu
    {"kin", "kin", "rw"}, // Kinyarwanda
    {"kir", "kir", "ky"}, // Kirghiz; Kyrgyz
    {"kmb", "kmb", ""}, // Kimbundu
    {"kok", "kok", ""}, // Konkani
    {"kom", "kom", "kv"}, // Komi
    {"kon", "kon", "kg"}, // Kongo
    {"kor", "kor", "ko"}, // Korean
    {"kos", "kos", ""}, // Kosraean
    {"kpe", "kpe", ""}, // Kpelle
    {"krc", "krc", ""}, // Karachay-Balkar
    {"krl", "krl", ""}, // Karelian
    {"kro", "kro", ""}, // Kru languages
    {"kru", "kru", ""}, // Kurukh
    {"kua", "kua", "kj"}, // Kuanyama; Kwanyama
    {"kum", "kum", ""}, // Kumyk
    {"kur", "kur", "ku"}, // Kurdish
    {"kut", "kut", ""}, // Kutenai
    {"lad", "lad", ""}, // Ladino
    {"lah", "lah", ""}, // Lahnda
    {"lam", "lam", ""}, // Lamba
    {"lao", "lao", "lo"}, // Lao
    {"lat", "lat", "la"}, // Latin
    {"lav", "lav", "lv"}, // Latvian
    {"lez", "lez", ""}, // Lezghian
    {"lim", "lim", "li"}, // Limburgan; Limburger; Limburgish
    {"lin", "lin", "ln"}, // Lingala
    {"lit", "lit", "lt"}, // Lithuanian
    {"lol", "lol", ""}, // Mongo
    {"loz", "loz", ""}, // Lozi
    {"ltz", "ltz", "lb"}, // Luxembourgish; Letzeburgesch
    {"lua", "lua", ""}, // Luba-Lulua
    {"lub", "lub", "lu"}, // Luba-Katanga
    {"lug", "lug", "lg"}, // Ganda
    {"lui", "lui", ""}, // Luiseno
    {"lun", "lun", ""}, // Lunda
    {"luo", "luo", ""}, // Luo (Kenya and Tanzania)
    {"lus", "lus", ""}, // Lushai
    {"mad", "mad", ""}, // Madurese
    {"mag", "mag", ""}, // Magahi
    {"mah", "mah", "mh"}, // Marshallese
    {"mai", "mai", ""}, // Maithili
    {"mak", "mak", ""}, // Makasar
    {"mal", "mal", "ml"}, // Malayalam
    {"man", "man", ""}, // Mandingo
    {"map", "map", ""}, // Austronesian languages
    {"mar", "mar", "mr"}, // Marathi
    {"mas", "mas", ""}, // Masai
    {"mdf", "mdf", ""}, // Moksha
    {"mdr", "mdr", ""}, // Mandar
    {"men", "men", ""}, // Mende
    {"mga", "mga", ""}, // Irish, Middle (900-1200)
    {"mic", "mic", ""}, // Mi'kmaq; Micmac
    {"min", "min", ""}, // Minangkabau
    {"mis", "mis", ""}, // Uncoded languages
    {"mac", "mkd", "mk"}, // Macedonian
    {"mkh", "mkh", ""}, // Mon-Khmer languages
    {"mlg", "mlg", "mg"}, // Malagasy
    {"mlt", "mlt", "mt"}, // Maltese
    {"mnc", "mnc", ""}, // Manchu
    {"mni", "mni", ""}, // Manipuri
    {"mno", "mno", ""}, // Manobo languages
    {"moh", "moh", ""}, // Mohawk
    {"mon", "mon", "mn"}, // Mongolian
    {"mos", "mos", ""}, // Mossi
    {"mao", "mri", "mi"}, // Maori
    {"may", "msa", "ms"}, // Malay
    {"mul", "mul", ""}, // Multiple languages
    {"mun", "mun", ""}, // Munda languages
    {"mus", "mus", ""}, // Creek
    {"mwl", "mwl", ""}, // Mirandese
    {"mwr", "mwr", ""}, // Marwari
    {"bur", "mya", "my"}, // Burmese
    {"myn", "myn", ""}, // Mayan languages
    {"myv", "myv", ""}, // Erzya
    {"nah", "nah", ""}, // Nahuatl languages
    {"nai", "nai", ""}, // North American Indian languages
    {"nap", "nap", ""}, // Neapolitan
    {"nau", "nau", "na"}, // Nauru
    {"nav", "nav", "nv"}, // Navajo; Navaho
    {"nbl", "nbl", "nr"}, // Ndebele, South; South Ndebele
    {"nde", "nde", "nd"}, // Ndebele, North; North Ndebele
    {"ndo", "ndo", "ng"}, // Ndonga
    {"nds", "nds", ""}, // Low German; Low Saxon; German, Low; Saxon, Low
    {"nep", "nep", "ne"}, // Nepali
    {"new", "new", ""}, // Nepal Bhasa; Newari
    {"nia", "nia", ""}, // Nias
    {"nic", "nic", ""}, // Niger-Kordofanian languages
    {"niu", "niu", ""}, // Niuean
    {"dut", "nld", "nl"}, // Dutch; Flemish
    {"nno", "nno", "nn"}, // Norwegian Nynorsk; Nynorsk, Norwegian
    {"nob", "nob", "nb"}, // Bokmål, Norwegian; Norwegian Bokmål
    {"nog", "nog", ""}, // Nogai
    {"non", "non", ""}, // Norse, Old
    {"nor", "nor", "no"}, // Norwegian
    {"nqo", "nqo", ""}, // N'Ko
    {"nso", "nso", ""}, // Pedi; Sepedi; Northern Sotho
    {"nub", "nub", ""}, // Nubian languages
    {"nwc", "nwc", ""}, // Classical Newari; Old Newari; Classical Nepal Bhasa
    {"nya", "nya", "ny"}, // Chichewa; Chewa; Nyanja
    {"nym", "nym", ""}, // Nyamwezi
    {"nyn", "nyn", ""}, // Nyankole
    {"nyo", "nyo", ""}, // Nyoro
    {"nzi", "nzi", ""}, // Nzima
    {"oci", "oci", "oc"}, // Occitan (post 1500); Provençal
    {"oji", "oji", "oj"}, // Ojibwa
    {"ori", "ori", "or"}, // Oriya
    {"orm", "orm", "om"}, // Oromo
    {"osa", "osa", ""}, // Osage
    {"oss", "oss", "os"}, // Ossetian; Ossetic
    {"ota", "ota", ""}, // Turkish, Ottoman (1500-1928)
    {"oto", "oto", ""}, // Otomian languages
    {"paa", "paa", ""}, // Papuan languages
    {"pag", "pag", ""}, // Pangasinan
    {"pal", "pal", ""}, // Pahlavi
    {"pam", "pam", ""}, // Pampanga; Kapampangan
    {"pan", "pan", "pa"}, // Panjabi; Punjabi
    {"pap", "pap", ""}, // Papiamento
    {"pau", "pau", ""}, // Palauan
    {"peo", "peo", ""}, // Persian, Old (ca. 600-400 B.C.)
    {"phi", "phi", ""}, // Philippine languages
    {"phn", "phn", ""}, // Phoenician
    {"pli", "pli", "pi"}, // Pali
    {"pol", "pol", "pl"}, // Polish
    {"pon", "pon", ""}, // Pohnpeian
    {"por", "por", "pt"}, // Portuguese
    {"pra", "pra", ""}, // Prakrit languages
    {"pro", "pro", ""}, // Provençal, Old (to 1500)
    {"pus", "pus", "ps"}, // Pushto; Pashto
    {"que", "que", "qu"}, // Quechua
    {"raj", "raj", ""}, // Rajasthani
    {"rap", "rap", ""}, // Rapanui
    {"rar", "rar", ""}, // Rarotongan; Cook Islands Maori
    {"roa", "roa", ""}, // Romance languages
    {"roh", "roh", "rm"}, // Romansh
    {"rom", "rom", ""}, // Romany
    {"rum", "ron", "ro"}, // Romanian; Moldavian; Moldovan
    {"run", "run", "rn"}, // Rundi
    {"rup", "rup", ""}, // Aromanian; Arumanian; Macedo-Romanian
    {"rus", "rus", "ru"}, // Russian
    {"sad", "sad", ""}, // Sandawe
    {"sag", "sag", "sg"}, // Sango
    {"sah", "sah", ""}, // Yakut
    {"sai", "sai", ""}, // South American Indian (Other)
    {"sal", "sal", ""}, // Salishan languages
    {"sam", "sam", ""}, // Samaritan Aramaic
    {"san", "san", "sa"}, // Sanskrit
    {"sas", "sas", ""}, // Sasak
    {"sat", "sat", ""}, // Santali
    {"scn", "scn", ""}, // Sicilian
    {"sco", "sco", ""}, // Scots
    {"sel", "sel", ""}, // Selkup
    {"sem", "sem", ""}, // Semitic languages
    {"sga", "sga", ""}, // Irish, Old (to 900)
    {"sgn", "sgn", ""}, // Sign Languages
    {"shn", "shn", ""}, // Shan
    {"sid", "sid", ""}, // Sidamo
    {"sin", "sin", "si"}, // Sinhala; Sinhalese
    {"sio", "sio", ""}, // Siouan languages
    {"sit", "sit", ""}, // Sino-Tibetan languages
    {"sla", "sla", ""}, // Slavic languages
    {"slo", "slk", "sk"}, // Slovak
    {"slv", "slv", "sl"}, // Slovenian
    {"sma", "sma", ""}, // Southern Sami
    {"sme", "sme", "se"}, // Northern Sami
    {"smi", "smi", ""}, // Sami languages
    {"smj", "smj", ""}, // Lule Sami
    {"smn", "smn", ""}, // Inari Sami
    {"smo", "smo", "sm"}, // Samoan
    {"sms", "sms", ""}, // Skolt Sami
    {"sna", "sna", "sn"}, // Shona
    {"snd", "snd", "sd"}, // Sindhi
    {"snk", "snk", ""}, // Soninke
    {"sog", "sog", ""}, // Sogdian
    {"som", "som", "so"}, // Somali
    {"son", "son", ""}, // Songhai languages
    {"sot", "sot", "st"}, // Sotho, Southern
    {"spa", "spa", "es"}, // Spanish; Castilian
    {"alb", "sqi", "sq"}, // Albanian
    {"srd", "srd", "sc"}, // Sardinian
    {"srn", "srn", ""}, // Sranan Tongo
    {"srp", "srp", "sr"}, // Serbian
    {"srr", "srr", ""}, // Serer
    {"ssa", "ssa", ""}, // Nilo-Saharan languages
    {"ssw", "ssw", "ss"}, // Swati
    {"suk", "suk", ""}, // Sukuma
    {"sun", "sun", "su"}, // Sundanese
    {"sus", "sus", ""}, // Susu
    {"sux", "sux", ""}, // Sumerian
    {"swa", "swa", "sw"}, // Swahili
    {"swe", "swe", "sv"}, // Swedish
    {"syc", "syc", ""}, // Classical Syriac
    {"syr", "syr", ""}, // Syriac
    {"tah", "tah", "ty"}, // Tahitian
    {"tai", "tai", ""}, // Tai languages
    {"tam", "tam", "ta"}, // Tamil
    {"tat", "tat", "tt"}, // Tatar
    {"tel", "tel", "te"}, // Telugu
    {"tem", "tem", ""}, // Timne
    {"ter", "ter", ""}, // Tereno
    {"tet", "tet", ""}, // Tetum
    {"tgk", "tgk", "tg"}, // Tajik
    {"tgl", "tgl", "tl"}, // Tagalog
    {"tha", "tha", "th"}, // Thai
    {"tig", "tig", ""}, // Tigre
    {"tir", "tir", "ti"}, // Tigrinya
    {"tiv", "tiv", ""}, // Tiv
    {"tkl", "tkl", ""}, // Tokelau
    {"tlh", "tlh", ""}, // Klingon; tlhIngan-Hol
    {"tli", "tli", ""}, // Tlingit
    {"tmh", "tmh", ""}, // Tamashek
    {"tog", "tog", ""}, // Tonga (Nyasa)
    {"ton", "ton", "to"}, // Tonga (Tonga Islands)
    {"tpi", "tpi", ""}, // Tok Pisin
    {"tsi", "tsi", ""}, // Tsimshian
    {"tsn", "tsn", "tn"}, // Tswana
    {"tso", "tso", "ts"}, // Tsonga
    {"tuk", "tuk", "tk"}, // Turkmen
    {"tum", "tum", ""}, // Tumbuka
    {"tup", "tup", ""}, // Tupi languages
    {"tur", "tur", "tr"}, // Turkish
    {"tut", "tut", ""}, // Altaic languages
    {"tvl", "tvl", ""}, // Tuvalu
    {"twi", "twi", "tw"}, // Twi
    {"tyv", "tyv", ""}, // Tuvinian
    {"udm", "udm", ""}, // Udmurt
    {"uga", "uga", ""}, // Ugaritic
    {"uig", "uig", "ug"}, // Uighur; Uyghur
    {"ukr", "ukr", "uk"}, // Ukrainian
    {"umb", "umb", ""}, // Umbundu
    {"und", "und", ""}, // Undetermined
    {"urd", "urd", "ur"}, // Urdu
    {"uzb", "uzb", "uz"}, // Uzbek
    {"vai", "vai", ""}, // Vai
    {"ven", "ven", "ve"}, // Venda
    {"vie", "vie", "vi"}, // Vietnamese
    {"vol", "vol", "vo"}, // Volapük
    {"vot", "vot", ""}, // Votic
    {"wak", "wak", ""}, // Wakashan languages
    {"wal", "wal", ""}, // Walamo
    {"war", "war", ""}, // Waray
    {"was", "was", ""}, // Washo
    {"wen", "wen", ""}, // Sorbian languages
    {"wln", "wln", "wa"}, // Walloon
    {"wol", "wol", "wo"}, // Wolof
    {"xal", "xal", ""}, // Kalmyk; Oirat
    {"xho", "xho", "xh"}, // Xhosa
    {"yao", "yao", ""}, // Yao
    {"yap", "yap", ""}, // Yapese
    {"yid", "yid", "yi"}, // Yiddish
    {"yor", "yor", "yo"}, // Yoruba
    {"ypk", "ypk", ""}, // Yupik languages
    {"zap", "zap", ""}, // Zapotec
    {"zbl", "zbl", ""}, // Blissymbols; Blissymbolics; Bliss
    {"zen", "zen", ""}, // Zenaga
    {"zgh", "zgh", ""}, // Standard Moroccan Tamazight
    {"zha", "zha", "za"}, // Zhuang; Chuang
    {"chi", "zho", "zh"}, // Chinese
    {"znd", "znd", ""}, // Zande languages
    {"zul", "zul", "zu"}, // Zulu
    {"zun", "zun", ""}, // Zuni
    {"zxx", "zxx", ""}, // No linguistic content; Not applicable
    {"zza", "zza", ""}, // Zaza; Dimili; Dimli; Kirdki; Kirmanjki; Zazaki
};

const char *code_in(const LangEntry &e, enum KvLangCodespace space)
{
    switch (space) {
    case KV_LANG_ISO639_2_BIBL:
        return e.bibliographic;
    case KV_LANG_ISO639_2_TERM:
        return e.terminology;
    default:
        return e.two_letter;
    }
}

} // namespace

extern "C" const char *kv_convert_lang_to(const char *lang, enum KvLangCodespace target_codespace)
{
    if (!lang)
        return nullptr;
    for (const enum KvLangCodespace space : {KV_LANG_ISO639_2_BIBL, KV_LANG_ISO639_2_TERM, KV_LANG_ISO639_1}) {
        for (const LangEntry &e : kLanguages) {
            const char *code = code_in(e, space);
            if (code[0] && !std::strcmp(code, lang)) {
                const char *answer = code_in(e, target_codespace);
                return answer[0] ? answer : nullptr;
            }
        }
    }
    return nullptr;
}
