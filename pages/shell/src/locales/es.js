// General texts (es); the window texts are added when the bundle loads.
export default {
  "common": {
    "about": "Acerca de «{{label}}»"
  },
  "shell": {
    "language": "Idioma"
  },
  "settings": {
    "section": {
      "about": "Acerca de Quillmar"
    },
    "about": {
      "basedOn": "Quillmar"
    }
  }
};
