// General texts (fr); the window texts are added when the bundle loads.
export default {
  "common": {
    "about": "À propos de « {{label}} »"
  },
  "shell": {
    "language": "Langue"
  },
  "settings": {
    "section": {
      "about": "À propos de Quillmar"
    },
    "about": {
      "basedOn": "Quillmar"
    }
  },
  "help": {
    "install-on-a-server": {
      "title": "Installer Quillmar sur un serveur",
      "summary": "Utilisez le programme d’installation et les instructions de connexion fournis avec cette version de Quillmar Desktop. Cette version ne propose ni service cloud hébergé ni commande d’installation du serveur en une seule étape."
    }
  }
};
