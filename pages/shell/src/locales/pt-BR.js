// General texts (pt-BR); the window texts are added when the bundle loads.
export default {
  "common": {
    "about": "Sobre “{{label}}”"
  },
  "shell": {
    "language": "Idioma"
  },
  "settings": {
    "section": {
      "about": "Sobre o Quillmar"
    },
    "about": {
      "basedOn": "Quillmar"
    }
  }
};
