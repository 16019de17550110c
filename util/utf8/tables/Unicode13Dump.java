// Prints the Unicode 13 facts the UTF-8 table generator needs, from the
// Character and Normalizer data of OpenJDK 17 (which is Unicode 13).
//
// Output, one record a line, numbers in hexadecimal:
//   D first last          a range of assigned code points
//   M cp upper lower title a code point whose simple case mappings are not all itself
//   K cp nfkc...          the NFKC form of a code point of the width and kana ranges
//   N cp nfd...           the NFD form of a katakana or hiragana code point
import java.text.Normalizer;

public class Unicode13Dump {
  private static void printForm(StringBuilder out, char tag, int cp, Normalizer.Form form) {
    String text = Normalizer.normalize(new String(Character.toChars(cp)), form);
    out.append(tag).append(' ').append(Integer.toHexString(cp));
    text.codePoints().forEach(c -> out.append(' ').append(Integer.toHexString(c)));
    out.append('\n');
  }

  public static void main(String[] args) {
    StringBuilder out = new StringBuilder(1 << 20);
    int first = -1;
    for (int cp = 0; cp <= 0x110000; cp++) {
      boolean defined = cp <= 0x10FFFF && Character.isDefined(cp);
      if (defined && first < 0) first = cp;
      if (!defined && first >= 0) {
        out.append("D ").append(Integer.toHexString(first)).append(' ')
           .append(Integer.toHexString(cp - 1)).append('\n');
        first = -1;
      }
      if (cp > 0x10FFFF) break;
      int upper = Character.toUpperCase(cp);
      int lower = Character.toLowerCase(cp);
      int title = Character.toTitleCase(cp);
      if (upper != cp || lower != cp || title != cp) {
        out.append("M ").append(Integer.toHexString(cp)).append(' ')
           .append(Integer.toHexString(upper)).append(' ')
           .append(Integer.toHexString(lower)).append(' ')
           .append(Integer.toHexString(title)).append('\n');
      }
    }
    for (int cp = 0x3000; cp <= 0x30FF; cp++) printForm(out, 'N', cp, Normalizer.Form.NFD);
    printForm(out, 'K', 0x3000, Normalizer.Form.NFKC);
    for (int cp = 0xFF01; cp <= 0xFFEF; cp++) printForm(out, 'K', cp, Normalizer.Form.NFKC);
    System.out.print(out);
  }
}
