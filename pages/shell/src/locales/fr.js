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
  }
};
