// The pages the artifact server serves: HTML versions as written, the other
// kinds inside a dark shell page, and in every page the page API, the shared
// dropdown styling and the comment toolbar.
#include <mutex>
#include <string>

#include "artifacts/artifact_store.hpp"
#include "common/ascii.hpp"
#include "common/html.hpp"
#include "shell/assets.hpp"

namespace velka::artifacts {

namespace {

// window.velkaArtifact: the page's data through "./state".
constexpr std::string_view kPageApi =
    R"api(<script>(()=>{const h={'Content-Type':'application/json','X-Velka-Artifact':'1'};window.velkaArtifact=Object.freeze({async load(){const r=await fetch('./state',{cache:'no-store'});if(!r.ok)throw new Error('Artifact-Daten konnten nicht geladen werden');return r.json();},async save(data,expectedRevision){const r=await fetch('./state',{method:'POST',headers:h,body:JSON.stringify({data,expectedRevision})});const j=await r.json();if(!r.ok){const e=new Error(j&&j.error||'Speichern fehlgeschlagen');e.conflict=r.status===409;throw e;}return j;}});})();</script>)api";

// Stops inside the open title element; shell_page adds the escaped title and closes it.
constexpr std::string_view kShellHead =
    R"(<!doctype html><html lang="de"><head><meta charset="utf-8"><meta name="viewport" content="width=device-width,initial-scale=1"><title>)";

// The "main.svg" rules apply only once kShellScript has added the class "svg" to the main element;
// the ".mermaid" rule styles the boxes that the same script creates.
constexpr std::string_view kShellStyle =
    ":root{color-scheme:dark}"
    "body{margin:0;background:#0b0a1c;color:#e8e6ff;font:15px/1.6 system-ui,\"Segoe "
    "UI\",sans-serif}"
    "main{max-width:860px;margin:0 auto;padding:32px 24px 64px}"
    "main.svg{max-width:none;min-height:100vh;display:grid;place-items:center;padding:16px;"
    "box-sizing:border-box}"
    "main.svg svg{max-width:100%;max-height:calc(100vh - 32px);height:auto}"
    "h1,h2,h3{line-height:1.25}"
    "a{color:#a99cff}"
    "code,pre{font-family:ui-monospace,\"Cascadia Code\",Consolas,monospace}"
    "pre{background:rgba(255,255,255,.06);padding:12px 14px;border-radius:10px;overflow-x:auto}"
    ":not(pre)>code{background:rgba(255,255,255,.08);padding:1px 5px;border-radius:5px}"
    "table,th,td{border-collapse:collapse}"
    "th,td{border:1px solid rgba(255,255,255,.15);padding:6px 10px}"
    "blockquote{margin:0;padding-left:14px;border-left:3px solid #7c6cff;color:#bdb8e8}"
    ".mermaid{display:flex;justify-content:center;margin:16px 0}"
    "img{max-width:100%}";

// Reads the source back from the JSON block "src" and picks the rendering by the body's data-kind.
// Fenced mermaid blocks in Markdown are first turned into "mermaid" boxes, so the one m.run at the
// end draws them just like a pure mermaid artifact. An SVG page loads no library, which is why
// every use of mermaid is guarded by "if(m)".
constexpr std::string_view kShellScript =
    "(()=>{const src=JSON.parse(document.getElementById('src').textContent);"
    "const kind=document.body.dataset.kind;const doc=document.getElementById('doc');"
    "const m=window.mermaid;"
    "if(m)m.initialize({startOnLoad:false,theme:'dark',securityLevel:'strict'});"
    "if(kind==='markdown'){doc.innerHTML=marked.parse(src);"
    "for(const code of doc.querySelectorAll('pre>code.language-mermaid')){"
    "const d=document.createElement('div');d.className='mermaid';d.textContent=code.textContent;"
    "code.parentElement.replaceWith(d);}}"
    "else if(kind==='mermaid'){const d=document.createElement('div');d.className='mermaid';"
    "d.textContent=src;doc.appendChild(d);}"
    "else if(kind==='svg'){doc.classList.add('svg');doc.innerHTML=src;}"
    "if(m)m.run({querySelector:'.mermaid'});})();";

// A UI file carried by the program, unpacked once.
const std::string& ui_text(std::string_view path) {
  // Both texts are read on the first call, whichever path is asked for, and kept for the life of
  // the program. A file that is not found becomes an empty text, so pages are still served without
  // it.
  static const std::string toolbar =
      shell::Assets::embedded().read("/artifact-comment-inject.js").value_or("");
  static const std::string dropdowns =
      shell::Assets::embedded().read("/dropdowns.css").value_or("");
  return path == "/dropdowns.css" ? dropdowns : toolbar;
}

// A JSON string of the text whose "<" are written "\u003c".
std::string script_json(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  out.reserve(text.size() + 16);
  // Runs of bytes that need no escape are copied whole.
  std::size_t run = 0;
  // For "a<b" the loop stops at index 1, copies "a", sets run to 2 and writes the escape; the
  // final append adds "b".
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // The cast matters where char is signed: bytes of a UTF-8 sequence from 0x80 up would be
    // negative and be taken for control characters. As unsigned values they pass through
    // unchanged.
    if (static_cast<unsigned char>(c) >= 0x20 && c != '"' && c != '\\' && c != '<') continue;
    out.append(text.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      case '<':
        // A closing script tag in the content would otherwise end the JSON block early. JSON.parse
        // turns the escape back into "<", so the source reaches the script unaltered.
        out += "\\u003c";
        break;
      default:
        out += "\\u00";
        out += kHex[(c >> 4) & 0xF];
        out += kHex[c & 0xF];
    }
  }
  out.append(text.substr(run));
  out += '"';
  return out;
}

std::string shell_page(records::ArtifactKind kind, std::string_view title, std::string_view content,
                       std::string_view key) {
  // The key is the first path segment of the library addresses, so they resolve from the server's
  // root whatever the page's own address is.
  const std::string marked =
      "<script src=\"/" + std::string(key) + "/lib/marked.min.js\"></script>";
  const std::string mermaid =
      "<script src=\"/" + std::string(key) + "/lib/mermaid.min.js\"></script>";
  std::string libraries;
  // Markdown needs both libraries because its fenced blocks may hold mermaid diagrams; an SVG gets
  // neither.
  if (kind == records::ArtifactKind::kMarkdown) libraries = marked + mermaid;
  if (kind == records::ArtifactKind::kMermaid) libraries = mermaid;
  std::string page;
  page.reserve(content.size() + 4096);
  page += kShellHead;
  page += escape_html(title);
  page += "</title><style>";
  page += kShellStyle;
  page += "</style>";
  page += libraries;
  page += "</head><body data-kind=\"";
  // This text must be one of the words kShellScript compares with ("markdown", "mermaid", "svg"),
  // or the main element stays empty.
  page += records::artifact_kind_text(kind);
  // The browser does not run a script of type application/json; it is only a container for the
  // text. It must stand before kShellScript, which looks up "doc" and "src" as soon as it is
  // parsed.
  page += "\"><main id=\"doc\"></main><script id=\"src\" type=\"application/json\">";
  page += script_json(content);
  page += "</script><script>";
  page += kShellScript;
  page += "</script></body></html>";
  return page;
}

}  // namespace

namespace {

// Guards g_frame_ancestors, which the setter replaces while other threads may be building a
// policy.
std::mutex g_frame_ancestors_mutex;
std::string g_frame_ancestors = "'none'";

}  // namespace

void set_artifact_page_frame_ancestors(std::string origins) {
  std::lock_guard lock(g_frame_ancestors_mutex);
  // An empty argument restores 'none', whose quotes are part of the policy syntax, so that no site
  // may frame the pages.
  g_frame_ancestors = origins.empty() ? "'none'" : std::move(origins);
}

std::string artifact_page_policy() {
  // The fixed part is built once and ends with the directive name "frame-ancestors", so that
  // directive must stay last for the changeable value to be appended. connect-src 'self' is what
  // lets the page API fetch "./state", and script-src 'self' admits the library files of the shell
  // page.
  static const std::string policy =
      std::string("default-src 'none'; script-src 'self' 'unsafe-inline' 'unsafe-eval' ") +
      kScriptCdnOrigins[0] + " " + kScriptCdnOrigins[1] + " " + kScriptCdnOrigins[2] +
      "; style-src 'self' 'unsafe-inline' " + kWebFontStyleOrigin + " " + kScriptCdnOrigins[0] +
      " " + kScriptCdnOrigins[1] + "; font-src " + kWebFontFileOrigin +
      " data:; img-src 'self' data: blob:; media-src data: blob:; connect-src 'self'; "
      "frame-src 'none'; form-action 'none'; base-uri 'none'; frame-ancestors ";
  std::lock_guard lock(g_frame_ancestors_mutex);
  return policy + g_frame_ancestors;
}

std::string render_artifact_page(records::ArtifactKind kind, std::string_view title,
                                 std::string_view content, std::string_view key) {
  std::string page = kind == records::ArtifactKind::kHtml ? std::string(content)
                                                          : shell_page(kind, title, content, key);
  const std::string style =
      "<style id=\"velka-dropdown-theme\">" + ui_text("/dropdowns.css") + "</style>";
  // Positions found in the lower-case copy are used in the page itself, so the copy must keep
  // every byte at its place.
  const std::string lower = ascii_lower(page);
  // Takes the last closing head tag. In a shell page that is the real one, since script_json
  // leaves no "<" of the content in place. Without any such tag the style goes to the end.
  if (auto at = lower.rfind("</head>"); at != std::string::npos) {
    page.insert(at, style);
  } else {
    page += style;
  }
  page += "<script>" + ui_text("/artifact-comment-inject.js") + "</script>";

  // Lowered again because the insertions above have moved the positions.
  const std::string result_lower = ascii_lower(page);
  std::size_t api_at = 0;
  if (auto head = result_lower.find("<head>"); head != std::string::npos) {
    api_at = head + 6;
  } else if (result_lower.starts_with("<!doctype")) {
    // Keeps the doctype first, since a script before it would put the browser into quirks mode.
    // For a page starting "<!doctype html>" the ">" is at index 14, so the API goes in at 15.
    // Without head tag or doctype it goes to the very start.
    api_at = page.find('>') + 1;
  }
  page.insert(api_at, kPageApi);
  return page;
}

}  // namespace velka::artifacts
