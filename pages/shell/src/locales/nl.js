// General texts (nl); the window texts are added when the bundle loads.
export default {
  "common": {
    "about": "Over ‘{{label}}’"
  },
  "shell": {
    "language": "Taal"
  },
  "settings": {
    "section": {
      "about": "Over Quillmar"
    },
    "about": {
      "basedOn": "Quillmar"
    }
  },
  "help": {
    "install-on-a-server": {
      "title": "Quillmar op een server installeren",
      "summary": "Gebruik het installatieprogramma en de verbindingsinstructies die bij deze versie van Quillmar Desktop horen. Deze versie biedt geen gehoste clouddienst en geen opdracht die de server in één stap installeert."
    }
  }
};
