// General texts (it); the window texts are added when the bundle loads.
export default {
  "common": {
    "about": "Informazioni su “{{label}}”"
  },
  "shell": {
    "language": "Lingua"
  },
  "settings": {
    "section": {
      "about": "Informazioni su Quillmar"
    },
    "about": {
      "basedOn": "Quillmar"
    }
  },
  "help": {
    "install-on-a-server": {
      "title": "Installa Quillmar su un server",
      "summary": "Usa il programma di installazione e le istruzioni di connessione fornite con questa versione di Quillmar Desktop. Questa versione non offre un servizio cloud ospitato né un comando per installare il server in un solo passaggio."
    }
  }
};
