// General texts (de); the window texts are added when the bundle loads.
export default {
  "common": {
    "about": "Über „{{label}}“"
  },
  "shell": {
    "language": "Sprache"
  },
  "settings": {
    "section": {
      "about": "Über Quillmar"
    },
    "about": {
      "basedOn": "Quillmar"
    }
  },
  "help": {
    "install-on-a-server": {
      "title": "Quillmar auf einem Server installieren",
      "summary": "Verwende das Installationsprogramm und die Verbindungsanleitung, die zu dieser Version von Quillmar Desktop gehören. Diese Version bietet weder einen gehosteten Cloud-Dienst noch einen Befehl, der den Server in einem Schritt installiert."
    }
  }
};
